/*
 * Keeps groups of metric families under ascending ids and reads them on demand. Add stores a group
 * and hands back a Registration, whose end removes the group again. Render and Snapshot both go
 * through collect, which runs the collectors and passes their samples to a callback. One mutex is
 * held for an addition, a removal and a whole collection, so a collector that called back into the
 * registry would lock it a second time.
 */
#include "ops/registry.h"

#include <cassert>
#include <set>
#include <utility>

#include "ops/text_format.h"

namespace ferrowick::ops {

// The source is left with a null registry_, so its destructor removes nothing and the group is
// erased once, by the new owner.
Registry::Registration::Registration(Registration&& o) noexcept
    : registry_(std::exchange(o.registry_, nullptr)), id_(o.id_) {}

Registry::Registration& Registry::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    // The group held so far goes first, so assigning an empty Registration unregisters it early.
    if (registry_) registry_->remove(id_);
    registry_ = std::exchange(o.registry_, nullptr);
    id_ = o.id_;
  }
  return *this;
}

Registry::Registration::~Registration() {
  if (registry_) registry_->remove(id_);
}

Registry::Registration Registry::Add(std::vector<Family> families) {
  std::lock_guard lock(mu_);
#ifndef NDEBUG
  std::map<std::string, MetricType> types;
  for (const auto& [id, group] : groups_)
    for (const Family& f : group) types.emplace(f.name, f.type);
  std::set<std::string> mine;
  for (const Family& f : families) {
    assert(ValidMetricName(f.name));
    // The insert may sit inside the assert only because NDEBUG takes out this whole block along
    // with it.
    assert(mine.insert(f.name).second && "metric family twice in one registration");
    auto it = types.find(f.name);
    assert((it == types.end() || it->second == f.type) && "one metric name with two types");
  }
#endif
  // Ids only grow and the map is sorted by them, so walking groups_ follows the order of
  // registration.
  uint64_t id = nextId_++;
  groups_.emplace(id, std::move(families));
  return Registration(this, id);
}

void Registry::remove(uint64_t id) {
  std::lock_guard lock(mu_);
  groups_.erase(id);
}

namespace {

// Ties a collector's samples to a family for the callback. It holds only references, which
// suffices because each one lives on collect's stack for a single collector call.
class Forward final : public SampleSink {
 public:
  Forward(const Family& f, const std::function<void(const Family&, std::span<const Label>, double)>& fn)
      : f_(f), fn_(fn) {}
  void Sample(std::span<const Label> labels, double value) override { fn_(f_, labels, value); }
  using SampleSink::Sample;

 private:
  const Family& f_;
  const std::function<void(const Family&, std::span<const Label>, double)>& fn_;
};

}  // namespace

void Registry::collect(const std::function<void(const Family&, std::span<const Label>, double)>& fn) const {
  std::lock_guard lock(mu_);
  // Families of one name from several registrations (a figure that two
  // modules count between them) come out together, as the format wants
  // every sample of a family in one block.
  std::vector<std::vector<const Family*>> byName;
  // The keys are views of names inside groups_, and byName points there too; both hold only while
  // mu_ is locked. Groups {A, B} and {A} give the blocks {A, A} and {B}.
  std::map<std::string_view, size_t> index;
  for (const auto& [id, group] : groups_) {
    for (const Family& f : group) {
      auto [it, added] = index.emplace(f.name, byName.size());
      if (added) byName.emplace_back();
      byName[it->second].push_back(&f);
    }
  }
  for (const auto& families : byName) {
    for (const Family* f : families) {
      // Samples are reported under the first family of their name, whose help and type then stand
      // for the block.
      Forward sink(*families.front(), fn);
      f->collect(sink);
    }
  }
}

std::string Registry::Render() const {
  std::string out;
  out.reserve(8192);
  const Family* current = nullptr;
  // Samples come grouped by family, each group named by its first family.
  collect([&](const Family& f, std::span<const Label> labels, double value) {
    // Comparing addresses is enough, since collect passes the same family for a whole block. A
    // family that yields no sample gets no header either.
    if (&f != current) {
      current = &f;
      out += "# HELP ";
      out += f.name;
      out += ' ';
      AppendHelpText(out, f.help);
      out += "\n# TYPE ";
      out += f.name;
      out += f.type == MetricType::Counter ? " counter\n" : " gauge\n";
    }
    out += f.name;
    if (!labels.empty()) {
      out += '{';
      for (size_t i = 0; i < labels.size(); i++) {
        assert(ValidLabelName(labels[i].name));
        if (i > 0) out += ',';
        out += labels[i].name;
        out += "=\"";
        AppendLabelValue(out, labels[i].value);
        out += '"';
      }
      out += '}';
    }
    out += ' ';
    AppendSampleValue(out, value);
    out += '\n';
  });
  return out;
}

std::vector<SampleValue> Registry::Snapshot() const {
  std::vector<SampleValue> out;
  collect([&](const Family& f, std::span<const Label> labels, double value) {
    SampleValue s{f.name, {}, value};
    // Names and values are copied into strings, because the label views need not outlast the
    // collector's call.
    for (const Label& l : labels) s.labels.emplace_back(l.name, l.value);
    out.push_back(std::move(s));
  });
  return out;
}

Family CounterFamily(std::string name, std::string help, const Counter& c) {
  return Family{std::move(name), std::move(help), MetricType::Counter,
                [&c](SampleSink& s) { s.Sample(static_cast<double>(c.Value())); }};
}

Family GaugeFamily(std::string name, std::string help, const Gauge& g) {
  return Family{std::move(name), std::move(help), MetricType::Gauge,
                [&g](SampleSink& s) { s.Sample(static_cast<double>(g.Value())); }};
}

}  // namespace ferrowick::ops
