// The baseline for bench/api.sh: the HTTP library alone, answering a fixed
// 2 KB JSON body with TCP_NODELAY on. Usage: bare_httplib_server PORT
#include <cstdlib>
#include <string>

#include <httplib.h>

int main(int argc, char** argv) {
  int port = argc > 1 ? std::atoi(argv[1]) : 9200;
  std::string body = "[";
  while (body.size() < 2040) body += R"({"id":1,"name":"alarm","enabled":true},)";
  body.back() = ']';
  body += '\n';
  httplib::Server server;
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(1000000);
  server.Get("/api/alarms", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/json");
  });
  return server.listen("127.0.0.1", port) ? 0 : 1;
}
