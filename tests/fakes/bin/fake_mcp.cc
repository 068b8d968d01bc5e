// A small MCP server spoken to over standard input and output, for the cases a
// real server cannot be made to show. One JSON-RPC message per line.
//
// Options:
//   --tools a,b,...     names of extra listed tools (besides the built-in ones below)
//   --pages N           split the listing over N pages (cursors "p1", "p2", ...)
//   --endless-cursor    every page names a new cursor: the chain never ends
//   --same-cursor       the second page names the cursor it was asked for again
//   --noise             write log text, a notification and a stray response before each answer
//   --list-delay-ms N   wait before answering each "tools/list"
//   --fail-init         answer "initialize" with an error
//   --stderr TEXT       write TEXT to standard error at start (before anything else)
//   --linger            stay alive after the end of standard input (until killed)
//   --close-stdin       after answering the first request, close standard input and wait
//   --deep-schema N     the echo tool's inputSchema is nested N levels deep (written as
//                       text: no JSON library could build or write it)
//
// Tools (arguments in brackets):
//   echo {message}      answers "Echo: " + message
//   fail {message}      a tool error (isError) with the message
//   rpc_error           a JSON-RPC error answer
//   image               one text item and one image item
//   empty_error         an empty content list with isError true
//   plain               a result without content
//   env {name}          the value of the environment variable
//   cwd                 the working folder
//   pid                 the server's process id
//   args                the arguments as JSON text
//   received            every line received so far, as a JSON array of strings
//   sleep {ms}          answers "slept" after ms milliseconds (the server is busy meanwhile)
//   hang                never answers
//   exit {code}         exits at once with the code
//   big {bytes}         one line of about that many bytes of text
//   stderr {text}       writes text to standard error, answers "ok"
//   crash_after {ms}    answers nothing and is killed by its own SIGKILL after ms
//   flood_stderr {bytes, line}  (not listed unless named in --tools) writes that many
//                       bytes to standard error in lines of `line` bytes (200 by
//                       default), then answers "flooded"
//   junk {bytes, lines} (not listed unless named in --tools) writes that many bytes of
//                       text that is not JSON on standard output: in lines of 1,000
//                       bytes followed by the answer "after junk" when lines is true,
//                       else as one line without end and no answer
//   raw {hex}           (not listed) answers with the bytes {"jsonrpc":"2.0","id":<id>
//                       followed by the hex-decoded bytes: any spacing, any bytes
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

using json = nlohmann::ordered_json;

namespace {

struct Options {
  std::vector<std::string> tools;
  int pages = 1;
  bool endless = false, same_cursor = false, noise = false, fail_init = false;
  int list_delay_ms = 0;
  bool close_stdin = false;
  bool linger = false;
  int deep_schema = 0;
};

const char* kBuiltin[] = {"echo", "fail", "rpc_error", "image",       "empty_error", "plain",
                          "env",  "cwd",  "args",      "received",    "sleep",       "hang",
                          "exit", "big",  "stderr",    "crash_after", "pid"};

void send(const json& msg) {
  std::string s = msg.dump();
  s += '\n';
  fwrite(s.data(), 1, s.size(), stdout);
  fflush(stdout);
}

json result(const json& id, json r) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(r)}};
}

json text(const std::string& t, bool is_error = false) {
  json r = {{"content", json::array({{{"type", "text"}, {"text", t}}})}};
  if (is_error) r["isError"] = true;
  return r;
}

std::string str(const json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : "";
}

long num(const json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_number() ? it->get<long>() : 0;
}

std::vector<std::string> allTools(const Options& o) {
  std::vector<std::string> all(std::begin(kBuiltin), std::end(kBuiltin));
  all.insert(all.end(), o.tools.begin(), o.tools.end());
  return all;
}

json listPage(const Options& o, const json& params) {
  std::string cursor = params.is_object() ? str(params, "cursor") : "";
  int page = cursor.empty() ? 0 : std::atoi(cursor.c_str() + 1);
  auto all = allTools(o);
  json tools = json::array();
  if (o.endless) {
    tools.push_back({{"name", "t" + std::to_string(page)}, {"description", "page tool"}});
    return {{"tools", tools}, {"nextCursor", "p" + std::to_string(page + 1)}};
  }
  size_t per = (all.size() + o.pages - 1) / o.pages;
  for (size_t i = page * per; i < all.size() && i < (page + 1) * per; ++i) {
    json t = {{"name", all[i]}, {"description", "the " + all[i] + " tool"}};
    if (all[i] == "echo" && o.deep_schema > 0) {
      t["inputSchema"] = "@DEEP@";  // replaced as text by the sender
    } else if (all[i] == "echo") {
      t["inputSchema"] = json::parse(
          R"({"type":"object","properties":{"message":{"type":"string"}},"required":["message"]})");
    }
    tools.push_back(std::move(t));
  }
  json page_json = {{"tools", tools}};
  if (o.same_cursor && page >= 1) {
    page_json["nextCursor"] = cursor;
  } else if (page + 1 < o.pages) {
    page_json["nextCursor"] = "p" + std::to_string(page + 1);
  }
  return page_json;
}

// Answers one tools/call; returns false when nothing is to be sent.
bool callTool(const json& id, const json& params, const std::vector<std::string>& received) {
  std::string name = str(params, "name");
  json args = params.contains("arguments") ? params["arguments"] : json();
  json a = args.is_object() ? args : json::object();
  if (name == "echo") {
    send(result(id, text("Echo: " + str(a, "message"))));
  } else if (name == "fail") {
    send(result(id, text(str(a, "message"), true)));
  } else if (name == "rpc_error") {
    send({{"jsonrpc", "2.0"},
          {"id", id},
          {"error", {{"code", -32000}, {"message", "tool exploded"}}}});
  } else if (name == "image") {
    json r = {
        {"content",
         json::array({{{"type", "text"}, {"text", "a picture"}},
                      {{"type", "image"}, {"data", "iVBORw0KGgo="}, {"mimeType", "image/png"}}})}};
    send(result(id, r));
  } else if (name == "empty_error") {
    send(result(id, {{"content", json::array()}, {"isError", true}}));
  } else if (name == "plain") {
    send(result(id, {{"value", 42}}));
  } else if (name == "env") {
    const char* v = getenv(str(a, "name").c_str());
    send(result(id, text(v ? v : "<unset>")));
  } else if (name == "cwd") {
    char buf[4096];
    send(result(id, text(getcwd(buf, sizeof buf) ? buf : "?")));
  } else if (name == "pid") {
    send(result(id, text(std::to_string(getpid()))));
  } else if (name == "args") {
    send(result(id, text(args.dump())));
  } else if (name == "received") {
    send(result(id, text(json(received).dump())));
  } else if (name == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(num(a, "ms")));
    send(result(id, text("slept")));
  } else if (name == "hang") {
    return false;
  } else if (name == "exit") {
    fflush(stdout);
    _exit(static_cast<int>(num(a, "code")));
  } else if (name == "big") {
    // Written by hand: building megabytes through the JSON library is slow.
    std::string line = R"({"jsonrpc":"2.0","id":)" + id.dump() +
                       R"(,"result":{"content":[{"type":"text","text":")";
    line.append(num(a, "bytes"), 'x');
    line += "\"}]}}\n";
    fwrite(line.data(), 1, line.size(), stdout);
    fflush(stdout);
  } else if (name == "stderr") {
    std::string t = str(a, "text");
    fwrite(t.data(), 1, t.size(), stderr);
    fflush(stderr);
    send(result(id, text("ok")));
  } else if (name == "raw") {
    std::string hex = str(a, "hex"), line = R"({"jsonrpc":"2.0","id":)" + id.dump();
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      line += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    line += '\n';
    fwrite(line.data(), 1, line.size(), stdout);
    fflush(stdout);
  } else if (name == "flood_stderr") {
    long line = num(a, "line") > 0 ? num(a, "line") : 200;
    std::string piece(static_cast<size_t>(line - 1), 'e');
    piece += '\n';
    for (long left = num(a, "bytes"); left > 0; left -= line)
      fwrite(piece.data(), 1, std::min<size_t>(piece.size(), left), stderr);
    fflush(stderr);
    send(result(id, text("flooded")));
  } else if (name == "junk") {
    bool lines = args.is_object() && args.value("lines", false);
    std::string block;
    while (block.size() < (1 << 20)) {
      std::string row = "junk {not json \x01 [[[ ";
      row.append(lines ? 1000 - row.size() - 1 : 1000 - row.size(), 'j');
      if (lines) row += '\n';
      block += row;
    }
    for (long left = num(a, "bytes"); left > 0; left -= static_cast<long>(block.size()))
      if (fwrite(block.data(), 1, std::min<size_t>(block.size(), left), stdout) == 0) break;
    if (lines) {
      // The last row may have been cut short: end it, so the answer has a line of its own.
      fputc('\n', stdout);
      send(result(id, text("after junk")));
    }
    fflush(stdout);
  } else if (name == "crash_after") {
    std::this_thread::sleep_for(std::chrono::milliseconds(num(a, "ms")));
    kill(getpid(), SIGKILL);
  } else {
    send(result(id, text("no tool " + name, true)));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--tools") {
      std::string list = next();
      for (size_t p = 0; p <= list.size();) {
        size_t c = list.find(',', p);
        if (c == std::string::npos) c = list.size();
        if (c > p) o.tools.push_back(list.substr(p, c - p));
        p = c + 1;
      }
    } else if (a == "--pages") {
      o.pages = std::max(1, std::atoi(next().c_str()));
    } else if (a == "--endless-cursor") {
      o.endless = true;
    } else if (a == "--same-cursor") {
      o.same_cursor = true;
      o.pages = std::max(o.pages, 3);
    } else if (a == "--noise") {
      o.noise = true;
    } else if (a == "--list-delay-ms") {
      o.list_delay_ms = std::atoi(next().c_str());
    } else if (a == "--fail-init") {
      o.fail_init = true;
    } else if (a == "--linger") {
      o.linger = true;
    } else if (a == "--close-stdin") {
      o.close_stdin = true;
    } else if (a == "--deep-schema") {
      o.deep_schema = std::atoi(next().c_str());
    } else if (a == "--stderr") {
      std::string t = next();
      fwrite(t.data(), 1, t.size(), stderr);
      fflush(stderr);
    }
  }
  std::vector<std::string> received;
  std::string line;
  while (std::getline(std::cin, line)) {
    received.push_back(line);
    json msg = json::parse(line, nullptr, false);
    if (msg.is_discarded() || !msg.contains("method")) continue;
    std::string method = msg["method"];
    if (!msg.contains("id")) continue;  // notifications need no answer
    json id = msg["id"];
    json params = msg.contains("params") ? msg["params"] : json();
    if (o.noise) {
      send(json::parse(
          R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info"}})"));
      fputs("starting work...\n\n   \nnot json {\n", stdout);
      send({{"jsonrpc", "2.0"}, {"id", 987654}, {"result", {{"stray", true}}}});
    }
    if (method == "initialize") {
      if (o.fail_init) {
        send({{"jsonrpc", "2.0"},
              {"id", id},
              {"error", {{"code", -32600}, {"message", "not today"}}}});
      } else {
        send(result(id, {{"protocolVersion", "2024-11-05"},
                         {"capabilities", {{"tools", json::object()}}},
                         {"serverInfo", {{"name", "fake"}, {"version", "1"}}}}));
      }
    } else if (method == "tools/list") {
      if (o.list_delay_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(o.list_delay_ms));
      std::string page = result(id, listPage(o, params)).dump();
      if (size_t at = page.find("\"@DEEP@\""); at != std::string::npos) {
        std::string deep;
        for (int d = 0; d < o.deep_schema; ++d) deep += "{\"properties\":";
        deep += "{}";
        deep.append(o.deep_schema, '}');
        page.replace(at, 8, deep);
      }
      page += '\n';
      fwrite(page.data(), 1, page.size(), stdout);
      fflush(stdout);
    } else if (method == "tools/call") {
      if (o.close_stdin) close(0);
      callTool(id, params, received);
      if (o.close_stdin)
        for (;;) pause();
    } else {
      send({{"jsonrpc", "2.0"},
            {"id", id},
            {"error", {{"code", -32601}, {"message", "method not found"}}}});
    }
  }
  if (o.linger)
    for (;;) pause();
  return 0;
}
