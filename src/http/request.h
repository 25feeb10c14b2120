// One parsed HTTP request and the reply state of a connection.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

namespace pos {

struct ClientConnection;

struct Request {
  std::string method;
  std::string path;  // target up to its first "?", "/api" prefix dropped at completion
  std::unordered_map<std::string, std::string> headers;  // case-sensitive, last value wins
  std::vector<char> body;
  std::string query;  // raw text after the first "?"
};

struct Response {
  ClientConnection* conn = nullptr;  // the connection the reply is written to
  int status = 200;
  bool sent = false;  // set once a reply was written; later sends do nothing
  bool closesConnection = false;  // the request asked to close: the head says so
  std::string body;   // JSON text sent by sendJson; empty after sendBytes
};

}  // namespace pos
