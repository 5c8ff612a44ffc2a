/*
 * Checks an XML document with Python's parser: parse_xml() writes the document and a script to a
 * temporary directory, runs the script through a pipe and turns its printed lines into the result.
 */
#include "support/xml_parse.h"

#include <cstdio>
#include <sstream>

#include "support/temp_dir.h"

namespace brevant::test {
namespace {

// Prints "ok", the root tag, then one line per text element (newlines inside
// a text escaped), or "error" and the parser's message.
constexpr const char* kScript = R"(import sys, xml.etree.ElementTree as ET
try:
    root = ET.parse(sys.argv[1]).getroot()
except ET.ParseError as e:
    print("error"); print(e); sys.exit(0)
print("ok"); print(root.tag)
for el in root.iter():
    if el.tag.rsplit("}", 1)[-1] == "text":
        print("".join(el.itertext()).replace("\\", "\\\\").replace("\n", "\\n"))
)";

}  // namespace

XmlParse parse_xml(const std::string& document) {
  TempDir dir;
  write_file(dir / "doc.xml", document);
  write_file(dir / "check.py", kScript);
  const std::string command = "/usr/bin/python3 '" + (dir / "check.py").string() + "' '" + (dir / "doc.xml").string() + "'";
  XmlParse out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) {
    out.error = "python3 could not be started";
    return out;
  }
  std::string text;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
  ::pclose(pipe);
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);
  // Also reached when Python printed nothing, for example because it is missing: error then stays
  // empty and gets the fallback text.
  if (line != "ok") {
    std::getline(lines, out.error);
    if (out.error.empty()) out.error = "no answer from the parser";
    return out;
  }
  out.well_formed = true;
  // The script escapes newlines, so each remaining line is one whole text. The entries keep the
  // escapes: a line break inside a text is stored as a backslash and an n.
  std::getline(lines, out.root);
  while (std::getline(lines, line)) out.texts.push_back(line);
  return out;
}

}  // namespace brevant::test
