// The signature routes over HTTP: defaults, the image store and its one
// download path, and a damaged registry.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "api/http_client.h"
#include "api/service_fixture.h"
#include "support/temp_dir.h"
#include "utils/json.h"

namespace brevant::test {
namespace {

using json::Json;

// Each test gets a fresh service with its own root folder. Requests go through call(), uploads are
// wrapped by upload() first, and body_of() reads the answers; two tests also work on the files
// under that root directly.
class SignatureRoutes : public ::testing::Test {
 protected:
  // Runs when service_ already exists, because its root is needed. The folder must be there before
  // a test writes a registry file into it.
  void SetUp() override { std::filesystem::create_directories(service_.root() / "archive"); }
  // Callers pass the route without the /api/v2 prefix. The content type is sent only together with
  // a body.
  HttpAnswer call(const std::string& method, const std::string& target, const std::string& body = "",
                  const std::string& type = "application/json") {
    HttpCall c;
    c.method = method;
    c.target = "/api/v2" + target;
    c.body = body;
    if (!body.empty()) c.headers.emplace_back("Content-Type", type);
    return http_call(service_.port(), c);
  }
  static Json body_of(const HttpAnswer& a) { return json::parse(a.body).value_or(Json()); }
  // Builds a form with a single part named "file". The file name goes in unescaped, so it must not
  // contain a quote or a line break.
  HttpAnswer upload(const std::string& path, const std::string& bytes, const std::string& type,
                    const std::string& filename = "logo.png") {
    // The same text has to stand in the header and around the part, and it must not occur in the
    // uploaded bytes.
    const std::string b = "brevantboundary";
    const std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
                             "\"\r\n" +
                             "Content-Type: " + type + "\r\n\r\n" + bytes + "\r\n--" + b + "--\r\n";
    return call("POST", path, body, "multipart/form-data; boundary=" + b);
  }
  TestService service_;
};

// The steps share one registry, and the later ids and defaults depend on what was created and
// deleted before.
TEST_F(SignatureRoutes, DefaultsFollowCreationAndDeletion) {
  // A name without letters or digits gives the id "signature", and the next one gets
  // "signature-2". The remote image in the HTML must be gone from the stored text.
  auto first = call("POST", "/signatures", R"({"name":"!!!","html":"<p>One<img src=\"https://t.example/x.gif\"></p>"})");
  ASSERT_EQ(first.status, 201) << first.body;
  Json f = body_of(first);
  EXPECT_EQ(f["id"], "signature");
  EXPECT_EQ(f["is_default"], true);  // the first generic signature
  EXPECT_EQ(f["html"].get<std::string>().find("t.example"), std::string::npos);
  auto second = body_of(call("POST", "/signatures", R"({"name":"!!!"})"));
  EXPECT_EQ(second["id"], "signature-2");
  EXPECT_EQ(second["is_default"], false);
  auto bound = body_of(call("POST", "/signatures", R"({"name":"Work","account":" Me@X.test "})"));
  EXPECT_EQ(bound["account"], "me@x.test");

  Json list = body_of(call("GET", "/signatures"));
  EXPECT_EQ(list["default_id"], "signature");
  // The first signature of an account becomes that account's default, while the general default
  // stays with the first generic one.
  EXPECT_EQ(list["account_defaults"], Json({{"me@x.test", "work"}}));
  ASSERT_EQ(list["items"].size(), 3u);

  EXPECT_EQ(body_of(call("POST", "/signatures", R"({"name":"x","account":"a@b@c"})"))["detail"]["code"],
            "signature.invalid");
  EXPECT_EQ(call("PATCH", "/signatures/nobody", R"({"name":"x"})").status, 404);

  // Renaming changes the name but not the id, so references to the id stay valid. Setting
  // is_default takes the default from the first signature.
  auto renamed = body_of(call("PATCH", "/signatures/signature-2", R"({"name":"Renamed","is_default":true})"));
  EXPECT_EQ(renamed["id"], "signature-2");
  EXPECT_EQ(renamed["is_default"], true);

  EXPECT_EQ(call("DELETE", "/signatures/signature-2").status, 200);
  list = body_of(call("GET", "/signatures"));
  EXPECT_EQ(list["default_id"], "signature");  // handed to the first remaining one

  // An empty id clears a default. With an account only that account's entry goes; without one, as
  // below, the general default does. An unknown id is a 404 instead.
  auto cleared = call("PUT", "/signatures/default", R"({"id":"","account":"me@x.test"})");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(body_of(cleared)["account_default_id"], "");
  EXPECT_EQ(body_of(call("GET", "/signatures"))["account_defaults"], Json::object());
  EXPECT_EQ(body_of(call("PUT", "/signatures/default", R"({"id":""})"))["default_id"], "");
  EXPECT_EQ(call("PUT", "/signatures/default", R"({"id":"nobody"})").status, 404);
}

TEST_F(SignatureRoutes, ImagesAreStoredOnceAndServedOnlyByTheirName) {
  // The eight bytes of the PNG signature followed by plain text: enough for the upload to be
  // accepted, though it is no picture that could be drawn.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  auto up = upload("/editor/images", png, "image/png");
  ASSERT_EQ(up.status, 201) << up.body;
  Json image = body_of(up);
  // The same bytes sent through the other upload route give the same file and cid, and the status
  // is 201 again.
  auto again_answer = upload("/signatures/images", png, "image/png");
  ASSERT_EQ(again_answer.status, 201) << again_answer.body;
  auto again = body_of(again_answer);
  EXPECT_EQ(again["file"], image["file"]);
  EXPECT_EQ(again["cid"], image["cid"]);
  auto svg = upload("/editor/images", "<svg/>", "image/svg+xml");
  ASSERT_EQ(svg.status, 422) << svg.body;
  EXPECT_EQ(body_of(svg)["detail"]["code"], "signature.imageInvalid");

  const std::string file = image["file"].get<std::string>();
  auto got = call("GET", "/signatures/images/" + file);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body, png);
  // Only the nine characters of "image/png" are compared, so a parameter after them would be
  // accepted.
  EXPECT_EQ(got.header("content-type").substr(0, 9), "image/png");
  EXPECT_EQ(got.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(got.header("cache-control"), "private, max-age=86400");

  // The stored name in capitals must not be found, even on a file system that ignores case.
  std::string upper = file;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Two names try to climb out of the folder with encoded characters, one differs only in case,
  // one is well formed but not stored, and one is the parent folder itself.
  for (const std::string& bad : {std::string("..%2fsignatures.yaml"), std::string("%2e%2e%2f%2e%2e%2fetc%2fpasswd"),
                                 upper, std::string(64, 'a') + ".png", std::string("..")}) {
    auto refused = call("GET", "/signatures/images/" + bad);
    ASSERT_EQ(refused.status, 404) << bad << refused.body;
    // An encoded "/" leaves the route's shape: the framework's own 404 then.
    const Json detail = body_of(refused)["detail"];
    if (detail.is_object()) {
      EXPECT_EQ(detail["code"], "signature.imageNotFound") << bad;
    }
  }

  // A signature keeps the uploaded image as a cid: and shows it through the endpoint.
  auto sig = call("POST", "/signatures",
                  Json{{"name", "Logo"}, {"html", "<img src=\"/api/v2/signatures/images/" + file + "\">"}}.dump());
  ASSERT_EQ(sig.status, 201) << sig.body;
  // The closing quote is left out of the search, so the cid may be followed by more text.
  EXPECT_NE(body_of(sig)["html"].get<std::string>().find("src=\"cid:" + image["cid"].get<std::string>()),
            std::string::npos);
  EXPECT_NE(body_of(sig)["display_html"].get<std::string>().find("/api/v2/signatures/images/" + file),
            std::string::npos);
}

// An image name that a link was planted under is refused like a missing
// image, whatever the link points at; and an uploaded file's name is kept
// to 255 bytes without the controls that reorder how it reads.
TEST_F(SignatureRoutes, PlantedLinksAreRefusedAndUploadNamesAreCleaned) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  const std::string rlo = "\xE2\x80\xAE";  // U+202E
  // The name is far above 255 bytes and has the direction mark right after "invoice", so one
  // upload tests both the removal and the shortening.
  auto up = upload("/signatures/images", png, "image/png", "invoice" + rlo + std::string(5000, 'a') + ".png");
  ASSERT_EQ(up.status, 201) << up.body;
  const std::string shown = body_of(up)["filename"].get<std::string>();
  EXPECT_EQ(shown.find(rlo), std::string::npos);
  EXPECT_LE(shown.size(), 255u);
  // The mark is dropped without a replacement, so the first "a" follows "invoice" directly.
  EXPECT_EQ(shown.substr(0, 8), "invoicea");
  // The extension survives, so the shortening takes its characters from before it.
  EXPECT_EQ(shown.substr(shown.size() - 4), ".png");

  const std::string file = body_of(up)["file"].get<std::string>();
  // The folder is found by searching for the stored name, so the test does not depend on where the
  // images are kept.
  std::filesystem::path folder;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(service_.root())) {
    if (entry.path().filename() == file) folder = entry.path().parent_path();
  }
  // With an empty folder the link below would be created relative to the working directory.
  ASSERT_FALSE(folder.empty());
  const auto outside = service_.root() / "secret.png";
  {
    // The unnamed stream closes at the end of the statement, so the file is complete before the
    // link points at it.
    std::ofstream(outside) << png;
  }
  // The link lies beside the real image and leads to existing bytes the upload would accept, so
  // neither a missing target nor wrong content can explain the refusal.
  const std::string planted = std::string(64, 'b') + ".png";
  std::filesystem::create_symlink(outside, folder / planted);
  auto refused = call("GET", "/signatures/images/" + planted);
  EXPECT_EQ(refused.status, 404) << refused.body;
  EXPECT_EQ(body_of(refused)["detail"]["code"], "signature.imageNotFound");
  // The real image still comes.
  EXPECT_EQ(call("GET", "/signatures/images/" + file).status, 200);
}

TEST_F(SignatureRoutes, DamagedRegistryAnswers409) {
  // The open bracket makes the file invalid YAML. It is written while the service runs, so the
  // registry has to be read on request.
  write_file(service_.root() / "archive" / "signatures.yaml", "signatures: [unclosed\n");
  // Reading and deleting both stop at the damaged file. The delete answers 409 and not 404,
  // because the id cannot be looked up.
  for (auto [method, path] : {std::pair{"GET", "/signatures"}, std::pair{"DELETE", "/signatures/x"}}) {
    auto a = call(method, path);
    EXPECT_EQ(a.status, 409) << path;
    EXPECT_EQ(body_of(a)["detail"]["code"], "signature.registryError");
    const std::string message = body_of(a)["detail"]["message"];
    EXPECT_EQ(message.rfind("signatures.yaml 解析失败: ", 0), 0u);
    // Searching from position 1 skips the prefix just checked, so a message wrapped twice with the
    // same text would fail.
    EXPECT_EQ(message.find("signatures.yaml 解析失败", 1), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace brevant::test
