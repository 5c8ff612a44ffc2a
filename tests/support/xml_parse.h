#pragma once
// Checks a document with a real XML parser (Python's expat-based
// xml.etree), not with string matching.
#include <string>
#include <vector>

namespace brevant::test {

struct XmlParse {
  bool well_formed = false;
  std::string error;                // the parser's message when not well-formed
  std::string root;                 // the root element's tag, namespace included
  std::vector<std::string> texts;   // the text of every element named "text", in document order
};
XmlParse parse_xml(const std::string& document);

}  // namespace brevant::test
