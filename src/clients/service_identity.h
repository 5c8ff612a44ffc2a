#pragma once
// Who answers at the local service's address when it is not brevant: the
// text every front end shows, naming the program that holds the port (its
// PID and command line, as far as this user may see them), so that a user
// never takes another program's answer for the archive's.
#include <string>
#include <utility>

namespace brevant::clients {

// "PID 1234 python3（python3 -m http.server 8765）" for the process that
// listens on TCP `port` on this machine; a sentence saying it cannot be told
// when the listener is not this user's (or nothing listens).
std::string describe_port_holder(int port);

// The host and port of a service root ("http://127.0.0.1:8765/prefix"): the
// scheme's port when none is written.
std::pair<std::string, int> host_and_port(const std::string& base_url);

// "{base} 上不是 brevant 服务（{reason}）", and for a loopback address which
// program holds the port and what to do about it.
std::string foreign_service_text(const std::string& base_url, const std::string& reason);

}  // namespace brevant::clients
