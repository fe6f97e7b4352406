/*
 * Wraps simdjson's on-demand parser so that failures come back as Error values. parseDocument
 * prepares the text, parses it and hands the root object to a callback, which reads field values
 * through the helpers above it. On-demand parsing moves forward through one buffer and checks a
 * value only when it is read, so helpers consume what they are given, and views into the text last
 * only until the thread parses its next document.
 */
#include "gateway/json_reader.h"

#include "common/utf8.h"

namespace ferrowick::gateway::json {

Error syntaxError(simdjson::error_code e) {
  return Error::WithDetail("json: %s", simdjson::error_message(e));
}

std::string_view kindName(od::json_type t) {
  switch (t) {
    case od::json_type::array: return "array";
    case od::json_type::object: return "object";
    case od::json_type::number: return "number";
    case od::json_type::string: return "string";
    case od::json_type::boolean: return "bool";
    case od::json_type::null: return "null";
  }
  return "value";
}

// For a string at the root this gives "json: cannot unmarshal string into field (root) of type
// object".
Error cannotUnmarshal(std::string_view what, std::string_view field, std::string_view type) {
  std::string text = "json: cannot unmarshal ";
  text += what;
  text += " into field ";
  text += field;
  text += " of type ";
  text += type;
  return Error::New(std::move(text));
}

// Wrapped into the error so that a caller can tell a well-formed number that is too large from
// broken JSON, and refuse less for it.
const Error ErrNumberDoesNotFit = Error::New("json: number does not fit its field");

// Quotes the number as it was written, such as 1e400, because no converted value exists to print.
Error numberDoesNotFit(std::string_view raw, std::string_view field, std::string_view type) {
  // A number token holds no '%', so the text stands as it is.
  return Error::Wrap(cannotUnmarshal("number " + std::string(raw), field, type).Text(), ErrNumberDoesNotFit);
}

// Checks the whole text against JSON's number grammar without converting it, so size does not
// matter: "1e400" passes, while "01", "1." and "-" fail.
bool isJSONNumber(std::string_view s) {
  size_t i = 0;
  // Moves i past a run of digits and tells whether there was at least one.
  auto digits = [&] {
    size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') i++;
  // A leading zero stands alone. In "01" the 1 is left over, and the final comparison with the
  // size fails.
  if (i < s.size() && s[i] == '0')
    i++;
  else if (!digits())
    return false;
  if (i < s.size() && s[i] == '.') {
    i++;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    if (!digits()) return false;
  }
  return i == s.size();
}

// simdjson's raw token can run on through the whitespace before the next token, which would make
// isJSONNumber fail and end up in error texts.
std::string_view trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Reads a value to its end only to validate it, since simdjson does not fully check what nobody
// reads. Each level of nesting adds one to depth, and the limit bounds the recursion on deeply
// nested input.
Error skipValue(od::value v, int depth) {
  if (depth > maxDepth) return Error::New("json: exceeded max depth");
  od::json_type t;
  if (auto e = v.type().get(t)) return syntaxError(e);
  switch (t) {
    case od::json_type::object: {
      od::object obj;
      if (auto e = v.get_object().get(obj)) return syntaxError(e);
      for (auto fr : obj) {
        od::field f;
        if (auto e = std::move(fr).get(f)) return syntaxError(e);
        std::string_view k;
        // The key is not used; unescaping it brings out a bad escape sequence.
        if (auto e = f.unescaped_key().get(k)) return syntaxError(e);
        if (auto err = skipValue(f.value(), depth + 1)) return err;
      }
      return {};
    }
    case od::json_type::array: {
      od::array arr;
      if (auto e = v.get_array().get(arr)) return syntaxError(e);
      for (auto er : arr) {
        od::value el;
        if (auto e = std::move(er).get(el)) return syntaxError(e);
        if (auto err = skipValue(el, depth + 1)) return err;
      }
      return {};
    }
    case od::json_type::string: {
      std::string_view s;
      if (auto e = v.get_string().get(s)) return syntaxError(e);
      return {};
    }
    case od::json_type::number: {
      od::number n;
      if (auto e = v.get_number().get(n)) return syntaxError(e);
      return {};
    }
    case od::json_type::boolean: {
      bool b;
      if (auto e = v.get_bool().get(b)) return syntaxError(e);
      return {};
    }
    case od::json_type::null: {
      bool n;
      if (auto e = v.is_null().get(n)) return syntaxError(e);
      if (!n) return syntaxError(simdjson::N_ATOM_ERROR);
      return {};
    }
  }
  return {};
}

// type() goes by the first character, so a broken word starting with n also looks like null;
// is_null settles it. Values of other kinds are left unread for the caller.
Error kindOf(od::value& v, od::json_type& t, bool& null) {
  null = false;
  if (auto e = v.type().get(t)) return syntaxError(e);
  if (t == od::json_type::null) {
    if (auto e = v.is_null().get(null)) return syntaxError(e);
    if (!null) return syntaxError(simdjson::N_ATOM_ERROR);
  }
  return {};
}

// A null is accepted whatever kind is wanted and reported through the flag; callers must test it
// before reading the value.
Error expectKind(od::value& v, std::string_view field, od::json_type want, std::string_view type,
                 bool& null) {
  od::json_type t{};
  if (auto err = kindOf(v, t, null)) return err;
  if (!null && t != want) return cannotUnmarshal(kindName(t), field, type);
  return {};
}

// On null, err is empty and the early return reports success with out unchanged. readString and
// readBool treat null the same way.
Error readFloat(od::value v, std::string_view field, double& out) {
  bool null;
  if (auto err = expectKind(v, field, od::json_type::number, "float64", null); err || null) return err;
  std::string_view raw = trimRight(v.raw_json_token());
  auto e = v.get_double().get(out);
  // simdjson calls a well-formed number beyond float64 ("1e400") a number
  // error, as it calls a malformed one.
  if (e == simdjson::NUMBER_ERROR && isJSONNumber(raw)) return numberDoesNotFit(raw, field, "float64");
  if (e) return syntaxError(e);
  return {};
}

Error readString(od::value v, std::string_view field, std::string& out) {
  bool null;
  if (auto err = expectKind(v, field, od::json_type::string, "string", null); err || null) return err;
  std::string_view s;
  if (auto e = v.get_string().get(s)) return syntaxError(e);
  // The view points into the parser's own string buffer, which the next document reuses, so the
  // text is copied.
  out.assign(s);
  return {};
}

Error readBool(od::value v, std::string_view field, bool& out) {
  bool null;
  if (auto err = expectKind(v, field, od::json_type::boolean, "bool", null); err || null) return err;
  if (auto e = v.get_bool().get(out)) return syntaxError(e);
  return {};
}

// Gives the value's source text as a view into the document. Taking the raw text of an object or
// array consumes it; a scalar is passed to skipValue to be checked and consumed. That check can
// fail after raw is set, so look at the error first.
Error rawValue(od::value v, std::string_view& raw) {
  od::json_type t;
  if (auto e = v.type().get(t)) return syntaxError(e);
  if (t == od::json_type::object) {
    od::object obj;
    if (auto e = v.get_object().get(obj)) return syntaxError(e);
    if (auto e = obj.raw_json().get(raw)) return syntaxError(e);
    return {};
  }
  if (t == od::json_type::array) {
    od::array arr;
    if (auto e = v.get_array().get(arr)) return syntaxError(e);
    if (auto e = arr.raw_json().get(raw)) return syntaxError(e);
    return {};
  }
  raw = trimRight(v.raw_json_token());
  return skipValue(v, 0);
}

// obj may be used only when present is true; a null returns no error but leaves present false.
Error objectOf(od::value& v, std::string_view field, std::string_view type, od::object& obj, bool& present) {
  od::json_type t{};
  bool null;
  present = false;
  if (auto err = kindOf(v, t, null)) return err;
  if (null) return {};
  if (t != od::json_type::object) return cannotUnmarshal(kindName(t), field, type);
  if (auto e = v.get_object().get(obj)) return syntaxError(e);
  present = true;
  return {};
}

// Folds ASCII letters only, so "RXPK" equals "rxpk"; other bytes must be identical.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// simdjson wants readable padding behind the text; datagram bodies are
// copied once into a per-thread buffer that has it.
Error parseDocument(std::string_view json, const std::function<Error(od::object)>& onRoot) {
  // Parser and buffer keep their memory from call to call. onRoot must not call parseDocument
  // again on the same thread, as that would overwrite the text its object still reads from.
  thread_local od::parser parser;
  thread_local std::string padded;
  if (simdjson::validate_utf8(json.data(), json.size())) {
    padded.assign(json);
  } else {
    // simdjson refuses a document with any invalid UTF-8; each byte that
    // starts no valid sequence becomes U+FFFD, as Go's decoder reads it.
    // Outside a string the replacement is still a syntax error.
    padded.clear();
    for (size_t i = 0; i < json.size();) {
      // A length of 0 marks a byte that starts no valid sequence: 'a', 0xFF, 'b' becomes the five
      // bytes 'a', EF, BF, BD, 'b'.
      size_t n = UTF8SequenceLength(json, i);
      if (n == 0) {
        padded += "\xef\xbf\xbd";
        i++;
      } else {
        padded.append(json.substr(i, n));
        i += n;
      }
    }
  }
  // Taken before the padding is added, so that the parser does not read the padding as part of the
  // document.
  size_t length = padded.size();
  padded.resize(length + simdjson::SIMDJSON_PADDING);
  od::document doc;
  if (auto e = parser.iterate(padded.data(), length, padded.size()).get(doc)) return syntaxError(e);
  od::json_type t;
  if (auto e = doc.type().get(t)) return syntaxError(e);
  // A null document succeeds without a call to onRoot, so the caller's target keeps the values it
  // had.
  if (t == od::json_type::null) {
    bool null;
    if (auto e = doc.is_null().get(null)) return syntaxError(e);
    if (!null) return syntaxError(simdjson::N_ATOM_ERROR);
  } else if (t != od::json_type::object) {
    return cannotUnmarshal(kindName(t), "(root)", "object");
  } else {
    od::object obj;
    if (auto e = doc.get_object().get(obj)) return syntaxError(e);
    if (auto err = onRoot(obj)) return err;
  }
  // Anything but whitespace after the root is an error, as in "{} {}". The position also stays
  // short of the end if onRoot returns without reading its object through, so a callback has to
  // iterate over all fields.
  if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS)
    return syntaxError(simdjson::TRAILING_CONTENT);
  return {};
}

}  // namespace ferrowick::gateway::json
