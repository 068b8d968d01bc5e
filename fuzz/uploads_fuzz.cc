// Image uploads: POST /api/uploads with its multipart body and the content
// sniffing, then GET /api/uploads/<id> of what was stored. Two ways in, chosen by
// the input: the parts handed to the handler in this process (fast, and the
// outcome is known in advance), or the raw body sent over loopback to the server so
// that the HTTP library's own multipart parser cuts it into parts.
//
// Checks: the sniffed type depends on the first 512 bytes only and is one of the
// sniffer's table (an icon or a PDF is refused as an upload, never a crash); every
// answer carries the security headers and is 200, 400 or 413 with a JSON body; an
// accepted image is stored byte for byte under a valid id with the size and sniffed
// type it answers, a display name without "/" of at most 120 characters, and is
// served back unchanged with that type; in this process the outcome is the one the
// parts call for (the first "file" part is the image).
//
// Input: a flags byte (bit 0: raw body over loopback; bit 1: a Content-Length over
// the body limit), a byte for the size of the pieces, then either the raw body
// (boundary "velkfuzz") or the parts, separated by "\n--\n", each a line
// "name;filename;content type" and the part's content.
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/sniff.h"
#include "base/text.h"
#include "fakes/http_client.h"
#include "fuzz_util.h"
#include "server_fixture.h"

using namespace velk;

namespace {

struct Part {
  server::MultipartFormData header;
  std::string_view content;
};

std::vector<Part> parts(std::string_view text) {
  std::vector<Part> out;
  while (!text.empty() && out.size() < 8) {
    size_t end = text.find("\n--\n");
    std::string_view one = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 4);
    size_t nl = one.find('\n');
    std::string_view head = one.substr(0, nl);
    Part p;
    p.content = nl == std::string_view::npos ? std::string_view() : one.substr(nl + 1);
    size_t a = head.find(';'), b = a == std::string_view::npos ? a : head.find(';', a + 1);
    p.header.name = std::string(head.substr(0, a));
    if (a != std::string_view::npos) p.header.filename = std::string(head.substr(a + 1, b - a - 1));
    if (b != std::string_view::npos) p.header.content_type = std::string(head.substr(b + 1));
    out.push_back(std::move(p));
  }
  return out;
}

bool image(std::string_view mime) {
  return mime == "image/png" || mime == "image/jpeg" || mime == "image/gif" || mime == "image/webp";
}

// Every type the sniffer's table can give (content of unknown type: markup, PDF,
// PostScript, byte order marks, images, audio and video, archives, the fallbacks).
bool known(std::string_view t) {
  static const std::string_view kTypes[] = {"text/html; charset=utf-8",
                                            "text/xml; charset=utf-8",
                                            "application/pdf",
                                            "application/postscript",
                                            "text/plain; charset=utf-16be",
                                            "text/plain; charset=utf-16le",
                                            "text/plain; charset=utf-8",
                                            "image/x-icon",
                                            "image/bmp",
                                            "image/gif",
                                            "image/webp",
                                            "image/png",
                                            "image/jpeg",
                                            "audio/aiff",
                                            "audio/mpeg",
                                            "application/ogg",
                                            "audio/midi",
                                            "video/avi",
                                            "audio/wave",
                                            "video/mp4",
                                            "video/webm",
                                            "application/x-gzip",
                                            "application/zip",
                                            "application/x-rar-compressed",
                                            "application/octet-stream"};
  for (std::string_view k : kTypes)
    if (t == k) return true;
  return false;
}

void checkSniff(std::string_view data) {
  std::string_view t = SniffContentType(data);
  FUZZ_CHECK(t == SniffContentType(data.substr(0, kSniffLen)), "sniffing looks past 512 bytes");
  FUZZ_CHECK(known(t), "sniffed " + std::string(t));
}

server::Response postParts(fuzz::ServerFixture& f, const std::vector<Part>& ps, size_t piece,
                           bool over_length) {
  server::HttpRequest req;
  req.method = "POST";
  req.path = "/api/uploads";
  req.headers.emplace("Host", "127.0.0.1:7460");
  req.headers.emplace("X-VELK-Token", f.srv().Token());
  req.headers.emplace("Content-Type", "multipart/form-data; boundary=velkfuzz");
  if (over_length) req.headers.emplace("Content-Length", "13000000");
  server::ContentReader reader(
      [](const server::ContentReceiver&) { return true; },
      [&](const server::MultipartContentHeader& header, const server::ContentReceiver& receive) {
        for (const Part& p : ps) {
          if (!header(p.header)) return false;
          for (std::string_view rest = p.content; !rest.empty();) {
            size_t k = std::min(rest.size(), piece);
            if (!receive(rest.data(), k)) return false;
            rest.remove_prefix(k);
          }
        }
        return true;
      });
  server::Request r{req, &reader, Context::Background()};
  server::Response w;
  f.srv().dispatch(r, w);
  return w;
}

// Checks an answer; gives the stored image's content for a 200.
std::optional<std::string> checkAnswer(fuzz::ServerFixture& f, int status, const std::string& body,
                                       bool secure) {
  FUZZ_CHECK(secure, "security headers missing");
  FUZZ_CHECK(status == 200 || status == 400 || status == 413, Str("status ", status, " ", body));
  auto j = ParseJson(body);
  FUZZ_CHECK(j.has_value() && j->is_object(), "answer is not a JSON object: " + body);
  if (status != 200) {
    FUZZ_CHECK(j->contains("error") && (*j)["error"].is_string(), "error answer: " + body);
    return std::nullopt;
  }
  std::string id = j->value("id", ""), name = j->value("name", ""), mime = j->value("mime", "");
  FUZZ_CHECK(store::ValidID(id), "id " + Quote(id));
  FUZZ_CHECK(!name.empty() && name.find('/') == std::string::npos && RuneCount(name) <= 120 &&
                 ValidUTF8(name),
             "name " + Quote(name));
  std::string file = config::UploadsDir() + "/" + id;
  std::ifstream in(file, std::ios::binary);
  FUZZ_CHECK(in.good(), "stored image missing: " + file);
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string content = ss.str();
  FUZZ_CHECK((*j)["size"] == content.size(), "size differs from the stored image: " + body);
  FUZZ_CHECK(mime == SniffContentType(content) && image(mime), "mime " + mime);

  server::Response got = f.Call("GET", "/api/uploads/" + id, "");
  FUZZ_CHECK(got.status == 200 && got.body == content, "image served back differs");
  FUZZ_CHECK(got.get_header_value("Content-Type") == mime,
             "served as " + got.get_header_value("Content-Type"));
  ::remove(file.c_str());
  return content;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint8_t flags = in.Byte();
  size_t piece = 1 + in.Byte() * 8u;
  std::string_view text = in.Rest();
  checkSniff(text);

  fuzz::ServerFixture& f = fuzz::ServerFixture::Get();
  if (flags & 1) {
    static fakes::HttpClient client("127.0.0.1", f.Serve());
    fakes::HttpHeaders h = {{"X-VELK-Token", f.srv().Token()}};
    auto res =
        client.Post("/api/uploads", h, std::string(text), "multipart/form-data; boundary=velkfuzz");
    FUZZ_CHECK(static_cast<bool>(res), "no answer over loopback");
    checkAnswer(f, res->status, res->body, res->Header("X-Content-Type-Options") == "nosniff");
    return 0;
  }

  std::vector<Part> ps = parts(text);
  bool over = flags & 2;
  server::Response w = postParts(f, ps, piece, over);
  auto stored =
      checkAnswer(f, w.status, w.body, w.get_header_value("X-Content-Type-Options") == "nosniff");

  // What the parts call for.
  const Part* file = nullptr;
  for (const Part& p : ps)
    if (!file && p.header.name == "file") file = &p;
  int want = 200;
  if (over || !file || file->content.empty() || !image(SniffContentType(file->content))) want = 400;
  FUZZ_CHECK(w.status == want, Str("status ", w.status, ", expected ", want, ": ", w.body));
  if (stored) FUZZ_CHECK(*stored == file->content, "stored image differs from the part");
  return 0;
}
