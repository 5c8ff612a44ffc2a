// Signatures, their defaults, and the image store shared by signatures and
// rich draft bodies.
#include "api/archive_routes/modules.h"
#include "api/route_helpers.h"
#include "api/route_module.h"
#include "app/archive_runtime.h"
#include "app/signature_registry.h"
#include "utils/files.h"
#include "utils/unicode.h"

namespace brevant::api {
namespace {

using app::SignatureEntry;
using app::SignatureSet;

// Where the signature registry file and the image directory lie. Handlers work this out once and
// pass it on.
struct Paths {
  std::filesystem::path registry;
  std::filesystem::path images;
};
Paths paths_of(app::ArchiveRuntime& runtime) {
  // Both paths come from one snapshot, so a settings reload in between cannot pair the registry of
  // one archive directory with the images of another.
  const auto settings = runtime.settings();
  return {app::signatures_path(*settings), app::signature_image_root(*settings)};
}

SignatureSet load_signature_set(const std::filesystem::path& path) {
  try {
    // An empty result from load becomes an empty set, so callers need no special case before the
    // first signature is saved.
    return SignatureSet::load(path).value_or(SignatureSet{});
  } catch (const app::SignatureRegistryError& e) {
    // A registry that cannot be loaded ends the request with an error. Were it read as an empty
    // set, the next save would replace the file and lose the signatures in it.
    registry_damaged("signature.registryError", "signatures.yaml", e.message());
  }
}

// Turns a refused name, account or content into a 422, with the same reason in the message and in
// the parameters.
[[noreturn]] void invalid(const std::exception& e) {
  throw HttpError(422, "signature.invalid", e.what(), Json{{"reason", e.what()}});
}

Json image_value(const outbound::SignatureImage& image) {
  return Json{{"cid", image.cid},         {"sha256", image.sha256},       {"file", image.file},
              {"filename", image.filename}, {"mime_type", image.mime_type}, {"size", image.size}};
}

Json signature_value(const SignatureEntry& entry, const SignatureSet& set) {
  Json images = Json::array();
  for (const auto& image : entry.images) images.push_back(image_value(image));
  Json value = Json::object();
  value["id"] = entry.id;
  value["name"] = entry.name;
  value["html"] = entry.html;
  value["display_html"] = app::display_signature_html(entry);
  value["plain_text"] = entry.plain_text;
  // Only the general default counts here. Being the default of an account shows in the
  // account_defaults of list_signatures instead. The emptiness test keeps an unset default from
  // matching an entry.
  value["is_default"] = !set.default_id().empty() && set.default_id() == entry.id;
  value["account"] = entry.account ? Json(*entry.account) : Json(nullptr);
  value["images"] = std::move(images);
  return value;
}

// One body type for creating and patching. The optionals keep an absent field apart from a given
// one, which update_signature needs in order to leave absent fields unchanged.
struct SignatureInput {
  std::optional<std::string> name, html, account;
  bool account_given = false;
  std::optional<bool> is_default;

  static SignatureInput parse(Request& request, bool patch) {
    Json body = json_body(request);
    Fields fields(body);
    SignatureInput in;
    // Creating requires a name, and create_signature relies on that when it dereferences the
    // optional. A patch may leave the name out.
    in.name = patch ? fields.optional_text("name") : std::optional<std::string>(fields.text("name"));
    in.html = fields.optional_text("html");
    in.account = fields.optional_text("account");
    // An absent account and an explicit null both give an empty optional. This flag tells them
    // apart, so a patch can keep the account in the first case and change it in the second.
    in.account_given = body.is_object() && body.contains("account");
    // Stays empty when the field is absent, which a patch reads as leaving the defaults alone and
    // not as false.
    if (body.is_object() && body.contains("is_default")) in.is_default = fields.boolean("is_default", false);
    check_text_length(fields, "name", in.name, 1, app::SIGNATURE_NAME_MAX_CHARS);
    check_text_length(fields, "html", in.html, 0, 110000);
    check_text_length(fields, "account", in.account, 0, app::SIGNATURE_ACCOUNT_MAX_CHARS);
    fields.finish();
    return in;
  }
};

// Writes the complete set, so callers pass all entries and defaults, including the unchanged ones.
// They must hold write_lock from before loading the set until this returns, or a change made in
// between would be overwritten.
void save(const Paths& paths, std::vector<SignatureEntry> entries, std::string default_id,
          std::map<std::string, std::string> account_defaults) {
  app::save_signature_set(paths.registry,
                          SignatureSet(std::move(entries), std::move(default_id), std::move(account_defaults)));
}

Response list_signatures(Request& request) {
  auto& runtime = archive_runtime(request);
  const auto set = load_signature_set(paths_of(runtime).registry);
  Json items = Json::array();
  for (const auto& entry : set.signatures()) items.push_back(signature_value(entry, set));
  Json defaults = Json::object();
  for (const auto& [address, id] : set.account_defaults()) defaults[address] = id;
  return json_response(Json{{"items", std::move(items)}, {"default_id", set.default_id()}, {"account_defaults", defaults}});
}

Response create_signature(Request& request) {
  auto in = SignatureInput::parse(request, false);
  auto& runtime = archive_runtime(request);
  const auto paths = paths_of(runtime);
  // Taken before the set is loaded. Otherwise two requests could start from the same set, choose
  // the same id, and the later save would drop the earlier signature.
  app::RankedGuard guard(runtime.write_lock());
  const auto set = load_signature_set(paths.registry);
  SignatureEntry entry;
  try {
    // The account is normalised before the entry is built, so a bad account is refused before any
    // work involving the image directory.
    auto account = app::normalize_signature_account(in.account);
    std::set<std::string> ids;
    // The ids in use are handed to signature_slug together with the name, so that it can pick one
    // that is still free.
    for (const auto& e : set.signatures()) ids.insert(e.id);
    entry = app::build_signature_entry(paths.images, app::signature_slug(*in.name, ids), *in.name, in.html.value_or(""));
    entry.account = std::move(account);
  } catch (const app::SignatureRegistryError& e) {
    invalid(e);
  }
  std::string default_id = set.default_id();
  auto account_defaults = set.account_defaults();
  bool had_bound = false, had_generic = false;
  for (const auto& e : set.signatures()) {
    if (!e.account) had_generic = true;
    // The first test is needed because two empty optionals compare equal. Without it, a new
    // signature with no account would count entries without an account as bound to it.
    if (e.account && e.account == entry.account) had_bound = true;
  }
  const bool is_default = in.is_default.value_or(false);
  // The first signature for an account, or the first without one, becomes the default even when
  // is_default is false. With two signatures already bound to the same account, a third takes over
  // only if is_default is true.
  if (entry.account) {
    if (is_default || !had_bound) account_defaults[*entry.account] = entry.id;
  } else if (is_default || !had_generic) {
    default_id = entry.id;
  }
  auto entries = set.signatures();
  entries.push_back(entry);
  save(paths, entries, default_id, account_defaults);
  // signature_value reads only the default id from its set, so a set without entries is enough
  // here.
  return json_response(signature_value(entry, SignatureSet({}, default_id, {})), 201);
}

Response update_signature(Request& request) {
  const std::string id = request.path_param("signature_id");
  auto in = SignatureInput::parse(request, true);
  auto& runtime = archive_runtime(request);
  const auto paths = paths_of(runtime);
  app::RankedGuard guard(runtime.write_lock());
  const auto set = load_signature_set(paths.registry);
  const auto* old = set.find(id);
  if (!old) throw HttpError(404, "signature.notFound", "签名不存在");
  SignatureEntry entry;
  try {
    // An absent account keeps the old one. A given one, including null, is normalised and replaces
    // it.
    auto account = in.account_given ? app::normalize_signature_account(in.account) : old->account;
    // The id is kept even when the name changes, so default_id and account_defaults still point to
    // this signature after a rename.
    entry = app::build_signature_entry(paths.images, old->id, in.name.value_or(old->name),
                                       in.html.value_or(old->html), old->images);
    entry.account = std::move(account);
  } catch (const app::SignatureRegistryError& e) {
    invalid(e);
  }
  std::string default_id = set.default_id();
  auto account_defaults = set.account_defaults();
  if (in.is_default) {
    if (*in.is_default) {
      if (entry.account) {
        account_defaults[*entry.account] = entry.id;
      } else {
        default_id = entry.id;
      }
    } else if (default_id == entry.id) {
      // Taking the flag away clears the general default only if this entry holds it, so the
      // default of another signature survives.
      default_id.clear();
    }
  }
  auto entries = set.signatures();
  // The entry is replaced in place, which keeps the order of the list. delete_signature depends on
  // that order when it picks a new default.
  for (auto& e : entries) {
    if (e.id == entry.id) e = entry;
  }
  save(paths, entries, default_id, account_defaults);
  return json_response(signature_value(entry, SignatureSet({}, default_id, {})));
}

Response delete_signature(Request& request) {
  const std::string id = request.path_param("signature_id");
  auto& runtime = archive_runtime(request);
  const auto paths = paths_of(runtime);
  app::RankedGuard guard(runtime.write_lock());
  const auto set = load_signature_set(paths.registry);
  if (!set.find(id)) throw HttpError(404, "signature.notFound", "签名不存在");
  std::vector<SignatureEntry> entries;
  for (const auto& e : set.signatures()) {
    if (e.id != id) entries.push_back(e);
  }
  std::string default_id = set.default_id();
  // This has to follow the filtering above. With a, b and c in the list and a as the default,
  // deleting a makes b the default. Deleting the last signature leaves no default.
  if (default_id == id) default_id = entries.empty() ? std::string() : entries.front().id;
  std::map<std::string, std::string> account_defaults;
  for (const auto& [address, target] : set.account_defaults()) {
    // Account defaults that point to the deleted signature are dropped and not moved to another
    // one.
    if (target != id) account_defaults.emplace(address, target);
  }
  save(paths, std::move(entries), default_id, account_defaults);
  return json_response(Json{{"deleted", true}});
}

Response set_default_signature(Request& request) {
  Json body = json_body(request);
  Fields fields(body);
  // A missing id reads as empty, which below means clearing the default instead of setting one.
  std::string id = fields.optional_text("id").value_or("");
  auto account_text = fields.optional_text("account");
  check_text_length(fields, "id", id, 0, 120);
  check_text_length(fields, "account", account_text, 0, app::SIGNATURE_ACCOUNT_MAX_CHARS);
  fields.finish();
  auto& runtime = archive_runtime(request);
  const auto paths = paths_of(runtime);
  app::RankedGuard guard(runtime.write_lock());
  const auto set = load_signature_set(paths.registry);
  std::optional<std::string> account;
  try {
    account = app::normalize_signature_account(account_text);
  } catch (const app::SignatureRegistryError& e) {
    invalid(e);
  }
  // An empty id skips the lookup. A non-empty id has to exist, so a default cannot be set to an
  // unknown signature.
  if (!id.empty() && !set.find(id)) throw HttpError(404, "signature.notFound", "签名不存在");
  if (account) {
    auto account_defaults = set.account_defaults();
    if (id.empty()) {
      // Erasing an account that has no default changes nothing, so repeating the request does no
      // harm.
      account_defaults.erase(*account);
    } else {
      account_defaults[*account] = id;
    }
    save(paths, set.signatures(), set.default_id(), account_defaults);
    return json_response(Json{{"default_id", set.default_id()}, {"account", *account}, {"account_default_id", id}});
  }
  // Without an account the general default is set, or cleared by an empty id, and the account
  // defaults are saved unchanged.
  save(paths, set.signatures(), id, set.account_defaults());
  return json_response(Json{{"default_id", id}});
}

Response upload_image(Request& request) {
  auto& runtime = archive_runtime(request);
  const auto paths = paths_of(runtime);
  std::string content;
  std::optional<std::string> filename, content_type;
  bool in_file = false, found = false, too_large = false;
  const bool ok = request.read_multipart(
      [&](const MultipartHeader& header) {
        // Only the first part named "file" is taken. `found` is set after this test, so a second
        // such part is read past like the other fields.
        in_file = header.name == "file" && !found;
        if (in_file) {
          found = true;
          filename = header.filename.empty() ? std::string("image") : header.filename;
          content_type = header.content_type;
        }
        return true;
      },
      [&](const char* data, std::size_t size) {
        if (!in_file) return true;
        // Checked before appending, so `content` does not grow beyond the limit. A file of exactly
        // the limit passes, and one byte more stops the reading.
        if (content.size() + size > static_cast<std::size_t>(outbound::SIGNATURE_IMAGE_MAX_BYTES)) {
          too_large = true;
          return false;  // stop reading at the limit
        }
        content.append(data, size);
        return true;
      });
  // Tested before `ok`, so that an upload stopped at the limit answers 413 and not that the file
  // is missing.
  if (too_large) throw HttpError(413, "signature.imageTooLarge", "签名图片超过大小限制");
  if (!ok || !found) {
    throw ValidationError({{"missing", Json::array({"body", "file"}), "Field required", nullptr}});
  }
  try {
    const auto image =
        outbound::store_signature_image(paths.images, Bytes(content.data(), content.size()), filename, content_type);
    return json_response(image_value(image), 201);
  } catch (const outbound::SignatureRegistryError& e) {
    throw HttpError(422, "signature.imageInvalid", e.what(), Json{{"reason", e.what()}});
  }
}

Response get_signature_image(Request& request) {
  auto& runtime = archive_runtime(request);
  const auto paths = paths_of(runtime);
  const auto image = outbound::validate_signature_image_file(paths.images, request.path_param("file_name"));
  // The path's file name has to pass validation before a file is read. A refused name and an
  // unreadable file both leave `bytes` empty and give the same 404.
  const auto bytes = image ? outbound::read_signature_image(paths.images, *image) : std::nullopt;
  if (!bytes) throw HttpError(404, "signature.imageNotFound", "签名图片不存在");
  Response response;
  response.body.assign(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  response.content_type = image->mime_type;
  // The browser may keep the image for 86400 seconds, which is one day, but shared caches may not
  // store it.
  response.set_header("Cache-Control", "private, max-age=86400");
  // Makes the browser keep to the declared image type instead of guessing another from the
  // content.
  response.set_header("X-Content-Type-Options", "nosniff");
  return response;
}

}  // namespace

// Both upload routes use one handler and one store, so images for signatures and for rich drafts
// get the same size limit and checks.
void register_signature_routes(Router& r) {
  r.get("/signatures", Access::auth, list_signatures);
  r.post("/signatures", Access::write, create_signature);
  r.patch("/signatures/{signature_id}", Access::write, update_signature);
  r.del("/signatures/{signature_id}", Access::write, delete_signature);
  r.put("/signatures/default", Access::write, set_default_signature);  // no PUT shares its shape
  r.upload("POST", "/signatures/images", Access::write, BodyLimit::attachment, upload_image);
  r.upload("POST", "/editor/images", Access::write, BodyLimit::attachment, upload_image);
  r.get("/signatures/images/{file_name}", Access::auth, get_signature_image);
}

}  // namespace brevant::api
