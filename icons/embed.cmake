# Writes OUTPUT, a C++ source defining tessaryn::application_icon_png() over INPUT's bytes.
file(READ ${INPUT} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUTPUT} "#include \"lib/application_icon.h\"\n"
  "namespace tessaryn {\nnamespace {\nconst unsigned char kIcon[] = {${bytes}};\n}\n"
  "std::string_view application_icon_png() {\n"
  "  return {reinterpret_cast<const char*>(kIcon), sizeof kIcon};\n}\n}  // namespace tessaryn\n")
