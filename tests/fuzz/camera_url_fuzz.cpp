// camera.rtsp_url as an operator may write it: the pipeline description built from
// it must hold exactly the camera's address, user and password (no character of
// them may end a value or add a property), and the masked forms shown in the log
// must never show the password.
#include <curl/curl.h>
#include <gst/gst.h>

#include <cstdint>
#include <memory>
#include <string>

#include "camera/camera_url.h"
#include "fuzz/fuzz_check.h"

namespace {

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The part libcurl reads in `url` (as written, or decoded), or nothing.
std::string PartOf(const std::string& url, CURLUPart part, bool decoded) {
  std::unique_ptr<CURLU, CurlUrlFree> u(curl_url());
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK) {
    return "";
  }
  char* raw = nullptr;
  if (curl_url_get(u.get(), part, &raw, decoded ? CURLU_URLDECODE : 0) != CURLUE_OK) {
    return "";
  }
  std::string out = raw ? raw : "";
  curl_free(raw);
  return out;
}

std::string PasswordOf(const std::string& url, bool decoded) {
  return PartOf(url, CURLUPART_PASSWORD, decoded);
}

struct GstUnref {
  void operator()(gpointer p) const { gst_object_unref(p); }
};

// The description parsed as GStreamer parses it: the camera element must carry the
// password and user exactly, and no property beyond the ones the builder writes.
void CheckDescription(const std::string& description, const std::string& user,
                      const std::string& password) {
  GError* error = nullptr;
  // Parsing builds the elements but starts nothing: no connection is made.
  std::unique_ptr<GstElement, GstUnref> pipeline(gst_parse_launch(description.c_str(), &error));
  if (error != nullptr) {
    const std::string why = error->message;
    g_error_free(error);
    FuzzExpect(false, "the description parses", why + " in " + description);
  }
  FuzzExpect(pipeline != nullptr, "the description gives a pipeline", description);
  GstElement* source = nullptr;
  GstIterator* it = gst_bin_iterate_sources(GST_BIN(pipeline.get()));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    GstElement* e = GST_ELEMENT(g_value_get_object(&item));
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(e), "user-pw") != nullptr) source = e;
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  FuzzExpect(source != nullptr, "the camera element is there", description);
  gchar* pw = nullptr;
  gchar* id = nullptr;
  g_object_get(source, "user-pw", &pw, "user-id", &id, nullptr);
  const std::string gotPassword = pw ? pw : "", gotUser = id ? id : "";
  g_free(pw);
  g_free(id);
  FuzzExpect(gotPassword == password, "the camera gets the password exactly", description);
  FuzzExpect(gotUser == user, "the camera gets the user name exactly", description);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gst_init(nullptr, nullptr);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2048) return 0;
  // A configured value is text: it ends at a NUL.
  std::string url(reinterpret_cast<const char*>(data), size);
  url = url.substr(0, url.find('\0'));
  const std::string password = PasswordOf(url, true);
  const std::string written = PasswordOf(url, false);

  const auto description = buildGStreamerPipeline(url);
  if (!description) {
    const std::string& why = description.error().message;
    FuzzExpect(why.rfind("invalid RTSP URL: ", 0) == 0, "a refusal names the URL", why);
    if (password.size() >= 4) {
      FuzzExpect(why.find(password) == std::string::npos, "a refusal never shows the password",
                 why);
    }
  } else {
    CheckDescription(*description, PartOf(url, CURLUPART_USER, true), password);
    const std::string masked = MaskPipelinePassword(*description);
    if (!password.empty()) {
      FuzzExpect(masked.find("user-pw=\"****\"") != std::string::npos,
                 "the masked description hides the password", masked);
    }
  }

  // The URL is shown masked even when it could not be used.
  const std::string shown = MaskRTSPURL(url);
  const std::string shownPassword = PasswordOf(shown, false);
  FuzzExpect(shownPassword.empty() || shownPassword == "****" || shownPassword != written,
             "the shown URL carries no password", shown);
  // A shown URL libcurl cannot read any more must not hold the password either,
  // unless the same text stands elsewhere in the URL (a path may repeat it).
  const bool unreadable = PartOf(shown, CURLUPART_HOST, false).empty();
  if (unreadable && written.size() >= 4 && url.find(written) == url.rfind(written)) {
    FuzzExpect(shown.find(":" + written + "@") == std::string::npos,
               "the shown URL does not hold the password", shown);
  }
  return 0;
}
