#pragma once
// Property lists holding a NUL inside a string or a dictionary key, in the
// forms a hostile or damaged file takes: XML (UTF-8 text, the NUL as a raw
// byte) and binary (UTF-16 strings, as the platform writes any text that is
// not ASCII). Every one is readable to libplist; none can be represented.

#include <string>
#include <vector>

namespace rz::test {

struct NulPlist {
  const char* name;
  std::string bytes;
};

inline std::string xmlPlist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + body + "\n</plist>\n";
}

inline std::vector<NulPlist> nulPlists() {
  using namespace std::string_literals;
  return {
      {"xml string", xmlPlist("<dict><key>a</key><string>x\0y</string></dict>"s)},
      {"xml key", xmlPlist("<dict><key>k\0z</key><string>v</string></dict>"s)},
      {"xml nested string",
       xmlPlist("<dict><key>a</key><array><string>ok</string><dict><key>b</key><string>\0</string></dict>"
                "</array></dict>"s)},
      // {"a": "é\0y"}: one dictionary, a one-byte ASCII key, a UTF-16 value.
      {"binary utf-16 string",
       "bplist00\xd1\x01\x02\x51\x61\x63\x00\xe9\x00\x00\x00\x79\x08\x0b\x0d"
       "\0\0\0\0\0\x00\x01\x01\0\0\0\0\0\0\0\x03\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x14"s},
      // {"é\0z": "v"}: the key is the UTF-16 string.
      {"binary utf-16 key",
       "bplist00\xd1\x01\x02\x63\x00\xe9\x00\x00\x00\x7a\x51\x76\x08\x0b\x12"
       "\0\0\0\0\0\x00\x01\x01\0\0\0\0\0\0\0\x03\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x14"s},
      // {"a": ["ok", {"b": "é\0"}]}: deeper in the tree.
      {"binary nested utf-16 string",
       "bplist00\xd1\x01\x02\x51\x61\xa2\x03\x04\x52\x6f\x6b\xd1\x05\x06\x51\x62\x62\x00\xe9\x00\x00"
       "\x08\x0b\x0d\x10\x13\x16\x18\0\0\0\0\0\x00\x01\x01\0\0\0\0\0\0\0\x07\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x1d"s},
  };
}

}  // namespace rz::test
