// How the review server's handlers write an answer: one whole response with its
// length and no caching, the body left out for HEAD.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

struct mg_connection;

void SendText(mg_connection* conn, int status, const std::string& contentType,
              const std::string& body, const std::string& extraHeaders = "");

// Sends `body` as JSON and returns `status`. Bytes that are not UTF-8 are replaced, as a
// body may quote a client's text.
int SendJSON(mg_connection* conn, int status, const nlohmann::json& body,
             const std::string& extraHeaders = "");
