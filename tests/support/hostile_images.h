#pragma once
// Image forms that make a browser fetch from another host without being
// written as a plain <img src="https://...">: the element names a parser
// turns into <img>, and sources a browser resolves remotely. Every host is
// "tracker.example" (or an address), so a test finds a leak by that text.
// The reading view leaves each one out and counts `remote` of them; the
// editor normaliser drops every one.
#include <string_view>

namespace brevant::test {

struct HostileImage {
  std::string_view html;
  int remote;  // remote images left out of the reading view
};

inline constexpr HostileImage kHostileImages[] = {
    {R"~(<image src="https://tracker.example/a.png">)~", 1},
    {R"~(<IMAGE SRC="//tracker.example/b.png" alt="x">)~", 1},
    {R"~(<image src="http://127.0.0.1:8765/api/v2/status">)~", 1},
    {R"~(<image src="https://192.168.1.10/lan.png">)~", 1},
    {R"~(<img src="/\tracker.example/c.png">)~", 1},
    {R"~(<img src="\\tracker.example/d.png">)~", 1},
    {R"~(<img src="\/tracker.example/e.png">)~", 1},
    {R"~(<img src="http:\\tracker.example/f.png">)~", 1},
    {R"~(<img src="HTTPS:/\tracker.example/g.png">)~", 1},
    {R"~(<img src="https:tracker.example/h.png">)~", 1},
    {R"~(<img src=" ht&#9;tps://tracker.example/i.png ">)~", 1},
    {R"~(<img src="&#x2F;&#x2F;tracker.example/j.png">)~", 1},
    {R"~(<svg><img src="https://tracker.example/k.png"></svg>)~", 1},
    {R"~(<image src="cid:nobody@x" src="https://tracker.example/l.png">)~", 0},
    {R"~(<p><image src="https://tracker.example/m.png"><img src="//tracker.example/n.png"></p>)~", 2},
};

}  // namespace brevant::test
