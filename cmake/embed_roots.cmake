# Writes a C++ source holding the PEM bundle given in BUNDLE (may be missing),
# so that the program has public roots even where the system has none.
if(EXISTS "${BUNDLE}")
  file(READ "${BUNDLE}" pem)
else()
  set(pem "")
endif()
file(WRITE "${OUTPUT}.tmp"
  "#include \"common/trust_pool.h\"\n"
  "namespace ferrowick {\n"
  "namespace {\nconstexpr char bundle[] = R\"ferrowickpem(${pem})ferrowickpem\";\n}\n"
  "std::string_view BuiltInRootBundle() { return {bundle, sizeof bundle - 1}; }\n"
  "}  // namespace ferrowick\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
