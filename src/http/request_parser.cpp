#include "http/request_parser.h"

#include "http/connection.h"
#include "http/http_server.h"

namespace pos {

namespace {

// What the budget of bodies still has room for, all connections of the server together.
size_t bodyRoom(const ClientConnection* conn) {
  const HttpServer& http = *conn->http;
  size_t budget = http.limits.requestBodyBudget;
  return http.bodyBytesHeld < budget ? budget - http.bodyBytesHeld : 0;
}

void countBody(ClientConnection* conn, size_t bytes) {
  conn->parse.bodyBytes += bytes;
  conn->http->bodyBytesHeld += bytes;
}

ClientConnection* connectionOf(llhttp_t* parser) {
  return static_cast<ClientConnection*>(parser->data);
}

// Records which limit a request broke; the callback then stops the parser.
int refuse(ClientConnection* conn, const char* what, size_t limit) {
  conn->parse.limitExceeded = what;
  conn->parse.limitBytes = limit;
  return -1;
}

// Counts element bytes against the head limit; false once the head is too large.
bool countHeadBytes(ClientConnection* conn, size_t length) {
  conn->parse.headBytes += length;
  if (conn->parse.headBytes <= kMaxRequestHeadBytes) return true;
  refuse(conn, "request head", kMaxRequestHeadBytes);
  return false;
}

// The callbacks only copy bytes; a nonzero result stops the parser with an error, which ends
// the connection. Elements may arrive in pieces, which are joined in order.

int onMessageBegin(llhttp_t* parser) {
  ClientConnection* conn = connectionOf(parser);
  releaseBodyBudget(conn);
  conn->request = Request{};
  conn->parse = ParseProgress{};
  return 0;
}

int onMethod(llhttp_t* parser, const char* at, size_t length) {
  ClientConnection* conn = connectionOf(parser);
  if (!countHeadBytes(conn, length)) return -1;
  conn->request.method.append(at, length);
  return 0;
}

// The whole target is collected in path and split at its first "?" once complete.
int onUrl(llhttp_t* parser, const char* at, size_t length) {
  ClientConnection* conn = connectionOf(parser);
  if (!countHeadBytes(conn, length)) return -1;
  conn->request.path.append(at, length);
  return 0;
}

int onUrlComplete(llhttp_t* parser) {
  Request& request = connectionOf(parser)->request;
  size_t mark = request.path.find('?');
  if (mark != std::string::npos) {
    request.query = request.path.substr(mark + 1);
    request.path.resize(mark);
  }
  return 0;
}

int onHeaderField(llhttp_t* parser, const char* at, size_t length) {
  ClientConnection* conn = connectionOf(parser);
  if (!countHeadBytes(conn, length)) return -1;
  if (!conn->parse.inHeaderField) {
    conn->currentHeaderField.clear();
    conn->parse.inHeaderField = true;
  }
  conn->currentHeaderField.append(at, length);
  return 0;
}

int onHeaderFieldComplete(llhttp_t* parser) {
  connectionOf(parser)->parse.inHeaderField = false;
  return 0;
}

// The first piece of a value replaces an earlier value of the same name; later pieces append.
int onHeaderValue(llhttp_t* parser, const char* at, size_t length) {
  ClientConnection* conn = connectionOf(parser);
  if (!countHeadBytes(conn, length)) return -1;
  std::string& value = conn->request.headers[conn->currentHeaderField];
  if (!conn->parse.inHeaderValue) {
    value.clear();
    conn->parse.inHeaderValue = true;
  }
  value.append(at, length);
  return 0;
}

// An empty value delivers no piece at all; it still sets the header.
int onHeaderValueComplete(llhttp_t* parser) {
  ClientConnection* conn = connectionOf(parser);
  if (!conn->parse.inHeaderValue) conn->request.headers[conn->currentHeaderField].clear();
  conn->parse.inHeaderValue = false;
  return 0;
}

// A declared body that is too large, or that does not fit the budget, is refused before any
// of it is stored. One that fits counts against the budget whole from here on, and gets its
// room at once: growing it would copy it, and hold both copies a moment.
int onHeadersComplete(llhttp_t* parser) {
  ClientConnection* conn = connectionOf(parser);
  if (!(parser->flags & F_CONTENT_LENGTH)) return 0;
  if (parser->content_length > kMaxRequestBodyBytes) {
    return refuse(conn, "request body", kMaxRequestBodyBytes);
  }
  if (parser->content_length > bodyRoom(conn)) {
    conn->parse.bodyRefused = true;
    return -1;
  }
  countBody(conn, parser->content_length);
  conn->request.body.reserve(parser->content_length);
  return 0;
}

// A chunked body counts against the budget as it arrives.
int onBody(llhttp_t* parser, const char* at, size_t length) {
  ClientConnection* conn = connectionOf(parser);
  if (conn->request.body.size() + length > kMaxRequestBodyBytes) {
    return refuse(conn, "request body", kMaxRequestBodyBytes);
  }
  if (!(parser->flags & F_CONTENT_LENGTH)) {
    if (length > bodyRoom(conn)) {
      conn->parse.bodyRefused = true;
      return -1;
    }
    countBody(conn, length);
  }
  conn->request.body.insert(conn->request.body.end(), at, at + length);
  return 0;
}

void finishMessage(ClientConnection* conn);

// The parser pauses right after a request that announced the end of the connection, or when
// replies pile up for the client, so that parseRequestBytes sees where the request ended.
int onMessageComplete(llhttp_t* parser) {
  ClientConnection* conn = connectionOf(parser);
  finishMessage(conn);
  return conn->parse.closeAnnounced || replyBacklogFull(conn) ? HPE_PAUSED : 0;
}

// Everything that happens when a request is complete. The request callback runs to its end
// here, inside llhttp_execute: the parser takes the next pipelined request only afterwards.
// What the request held is released once it has been answered, so an idle connection keeps
// nothing of it.
void finishMessage(ClientConnection* conn) {
  conn->response = Response{};
  conn->response.conn = conn;
  conn->request.path = stripApiPrefix(conn->request.path);
  noteRequestTime(conn);
  conn->parse.closeAnnounced = !llhttp_should_keep_alive(&conn->parser);
  conn->response.closesConnection = conn->parse.closeAnnounced;
  if (conn->http->requestCallback) conn->http->requestCallback(conn);
  size_t released = conn->request.body.capacity() + conn->response.body.capacity();
  // A reply that comes later keeps its body, and its share of the budget, until it is released.
  if (!conn->deferred) releaseBodyBudget(conn);
  conn->request = Request{};
  std::string().swap(conn->response.body);
  if (released >= kCountedReleaseBytes) noteMemoryReleased(*conn->http, released);
}

bool onlyLineBreaks(const char* data, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (data[i] != '\r' && data[i] != '\n') return false;
  }
  return true;
}

const llhttp_settings_t kParserSettings = [] {
  llhttp_settings_t settings;
  llhttp_settings_init(&settings);
  settings.on_message_begin = onMessageBegin;
  settings.on_method = onMethod;
  settings.on_url = onUrl;
  settings.on_url_complete = onUrlComplete;
  settings.on_header_field = onHeaderField;
  settings.on_header_field_complete = onHeaderFieldComplete;
  settings.on_header_value = onHeaderValue;
  settings.on_header_value_complete = onHeaderValueComplete;
  settings.on_headers_complete = onHeadersComplete;
  settings.on_body = onBody;
  settings.on_message_complete = onMessageComplete;
  return settings;
}();

}  // namespace

void releaseBodyBudget(ClientConnection* conn) {
  if (conn->http) conn->http->bodyBytesHeld -= conn->parse.bodyBytes;
  conn->parse.bodyBytes = 0;
}

std::string stripApiPrefix(const std::string& path) {
  if (path.size() >= 7 && path.compare(0, 7, "/api/v1") == 0) return path.substr(4);
  return path;
}

void initRequestParser(ClientConnection* conn) {
  llhttp_init(&conn->parser, HTTP_REQUEST, &kParserSettings);
  conn->parser.data = conn;
}

llhttp_errno_t parseRequestBytes(ClientConnection* conn, const char* data, size_t length) {
  while (true) {
    // llhttp as built here would drop such bytes silently and leave the client waiting.
    if (conn->parse.closeAnnounced) {
      return onlyLineBreaks(data, length) ? HPE_OK : HPE_CLOSED_CONNECTION;
    }
    llhttp_errno_t result = llhttp_execute(&conn->parser, data, length);
    if (result != HPE_PAUSED) return result;
    // Paused by onMessageComplete: go on with the bytes after that request.
    const char* end = llhttp_get_error_pos(&conn->parser);
    llhttp_resume(&conn->parser);
    length -= static_cast<size_t>(end - data);
    data = end;
    if (!conn->parse.closeAnnounced && replyBacklogFull(conn)) {
      conn->heldPlaintext.assign(data, length);
      return HPE_PAUSED;
    }
  }
}

}  // namespace pos
