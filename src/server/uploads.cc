// Image uploads: POST /api/uploads stores one image under a fresh identifier in the
// uploads folder and answers its attachment record; GET /api/uploads/<id> serves it.
//
// The multipart body is read by the server up to just past the body limit and handed
// over part by part: only the first part of the field "file" is kept, and only up to
// one byte past the image limit. The rest of an oversized body is read and dropped
// before answering, so that a client still sending gets the answer rather than a
// reset connection; a sender that never stops is cut off.
#include <cstdlib>

#include "base/fs.h"
#include "base/ids.h"
#include "base/path.h"
#include "base/sniff.h"
#include "base/text.h"
#include "config/config.h"
#include "server/server.h"
#include "store/store.h"

namespace velk::server {

namespace {

constexpr size_t kMaxUploadBody = 12 * 1024 * 1024;
constexpr size_t kMaxImage = 10 * 1024 * 1024;
// How much of an oversized body is read and dropped before the connection is cut.
constexpr size_t kMaxDrain = 64 * 1024 * 1024;
constexpr size_t kMaxNameRunes = 120;

constexpr std::string_view kMalformed = "image is too large or malformed";

bool acceptedImage(std::string_view mime) {
  return mime == "image/png" || mime == "image/jpeg" || mime == "image/gif" || mime == "image/webp";
}

// What the pass over the multipart body kept of the "file" part.
struct FilePart {
  bool found = false;
  std::string filename;
  std::string content;  // at most kMaxImage + 1 bytes
};

// Reads the multipart body, keeping the first "file" part. Gives false when the
// body is not a well-formed multipart form or exceeds the body limit. Without a
// length (a chunked body) the limit is applied to what the parts carry.
bool readForm(const Request& r, FilePart& file) {
  if (!r.body_reader) return false;
  bool over = false;
  if (r.http.has_header("Content-Length")) {
    std::string len = r.http.get_header_value("Content-Length");
    over = std::strtoull(len.c_str(), nullptr, 10) > kMaxUploadBody;
  }
  if (!r.http.is_multipart_form_data()) {
    r.ReadBody(0);  // drop the body, so the answer reaches the client
    return false;
  }
  size_t seen = 0;
  bool current = false;  // the part being read is the one kept
  bool ok = (*r.body_reader)(
      [&](const MultipartFormData& part) {
        seen += part.name.size() + part.filename.size() + part.content_type.size();
        current = !file.found && part.name == "file";
        if (current) {
          file.found = true;
          file.filename = part.filename;
        }
        return seen <= kMaxDrain;
      },
      [&](const char* data, size_t len) {
        seen += len;
        if (seen > kMaxUploadBody && !over) {
          over = true;
          file = FilePart{};  // nothing of it is needed any more
        }
        if (over) return seen <= kMaxDrain;
        if (current) {
          size_t room = kMaxImage + 1 - file.content.size();
          file.content.append(data, std::min(len, room));
        }
        return true;
      });
  return ok && !over;
}

// The name shown for an upload: the file name's last path element, trimmed and cut.
std::string displayName(std::string_view filename) {
  std::string name = TrimSpace(filename);
  while (!name.empty() && name.back() == '/') name.pop_back();
  if (auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  if (name.empty() || name == ".") return "image";
  return std::string(FirstRunes(name, kMaxNameRunes));
}

}  // namespace

void Server::upload(Request& r, Response& w) const {
  if (r.Method() != "POST") return method(w);
  FilePart file;
  if (!readForm(r, file)) return writeErr(w, 400, kMalformed);
  if (!file.found) return writeErr(w, 400, "file field is required");
  if (file.content.empty()) return writeErr(w, 400, "image is empty");
  if (file.content.size() > kMaxImage) return writeErr(w, 413, "image must be 10 MB or smaller");
  std::string_view mime = SniffContentType(file.content);
  if (!acceptedImage(mime))
    return writeErr(w, 400, "only PNG, JPEG, GIF or WebP images are supported");

  std::string dir = config::UploadsDir();
  if (auto st = fs::MkdirAll(dir, 0700); !st) return writeErr(w, 500, st.error().message);
  store::Attachment a;
  a.id = NewID();
  std::string dest = path::Join(dir, a.id);
  if (auto st = fs::WriteFile(dest, file.content, 0600); !st) {
    fs::Remove(dest);  // a half-written image is of no use to anyone
    return writeErr(w, 500, st.error().message);
  }
  a.name = displayName(file.filename);
  a.mime = std::string(mime);
  a.size = static_cast<int64_t>(file.content.size());
  writeJSON(w, 200, store::ToJson(a));
}

void Server::uploadFile(Request& r, Response& w) const {
  if (r.Method() != "GET" && r.Method() != "HEAD") return method(w);
  std::string_view id = r.Path();
  id.remove_prefix(std::string_view("/api/uploads/").size());
  while (!id.empty() && id.front() == '/') id.remove_prefix(1);
  while (!id.empty() && id.back() == '/') id.remove_suffix(1);
  // A valid identifier holds no "/" or "..", so the file lies in the uploads folder.
  if (!store::ValidID(id)) return writeErr(w, 404, "image not found");
  auto data = fs::ReadFile(path::Join(config::UploadsDir(), id));
  if (!data) return writeErr(w, 404, "image not found");
  std::string mime(SniffContentType(*data));
  w.set_header("Cache-Control", "private, max-age=3600");
  w.set_header("Content-Disposition", "inline");
  w.status = 200;
  // A HEAD request gets the headers alone, with the length of this body.
  w.set_content(std::move(*data), mime);
}

}  // namespace velk::server
