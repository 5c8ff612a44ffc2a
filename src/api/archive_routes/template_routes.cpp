// Quick-reply templates in templates.yaml: list, create, change, delete. The
// texts are stored and answered as sent; nothing expands placeholders here.
#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "api/archive_routes/modules.h"
#include "api/route_helpers.h"
#include "api/route_module.h"
#include "app/archive_runtime.h"
#include "app/template_registry.h"

namespace brevant::api {
namespace {

using app::TemplateEntry;
using app::TemplateSet;

// Looser than the registry's own rules, which answer template.invalid.
constexpr std::size_t kNameMaxChars = 120;
// A subject may be empty, so parse() gives it only this upper bound, while name and body_text must
// also have at least one character.
constexpr std::size_t kSubjectMaxChars = 600;
constexpr std::size_t kBodyMaxChars = 60000;

// A load that yields no set counts as an empty set, so listing and creating work before the first
// template is saved. A file that cannot be understood is an error instead: treating it as empty
// would let the next save overwrite it. registry_damaged must not return, as nothing follows it.
TemplateSet load_template_set(const std::filesystem::path& path) {
  try {
    return TemplateSet::load(path).value_or(TemplateSet{});
  } catch (const app::TemplateRegistryError& e) {
    registry_damaged("template.registryError", "templates.yaml", e.message());
  }
}

Json template_value(const TemplateEntry& entry) {
  return Json{{"id", entry.id}, {"name", entry.name}, {"subject", entry.subject}, {"body_text", entry.body_text}};
}

// Turns the registry's refusal into a 422 for the client. The entry it gives back still needs its
// id, which both callers set afterwards.
TemplateEntry validated(std::string_view name, std::string_view subject, std::string_view body) {
  try {
    return app::validate_template(name, subject, body);
  } catch (const app::TemplateRegistryError& e) {
    throw HttpError(422, "template.invalid", e.what(), Json{{"reason", e.what()}});
  }
}

struct TemplateInput {
  std::optional<std::string> name, subject, body_text;

  // `patch`: every field optional; otherwise name and body_text required,
  // and none of the three may be null.
  static TemplateInput parse(Request& request, bool patch) {
    Json body = json_body(request);
    Fields fields(body);
    TemplateInput in;
    // Only an object can be searched by key; a body of another kind skips this loop and is left to
    // Fields.
    if (!patch && body.is_object()) {
      for (const char* name : {"name", "subject", "body_text"}) {
        const auto it = body.find(name);
        if (it == body.end()) {
          // Leaving out the subject is allowed and create_template then uses an empty one, but an
          // explicit null is reported for all three fields by the branch below.
          if (std::string_view(name) != "subject") {
            fields.add_issue({"missing", Json::array({"body", name}), "Field required", nullptr});
          }
        } else if (it->is_null()) {
          fields.add_issue({"string_type", Json::array({"body", name}), "Input should be a valid string", nullptr});
        }
      }
    }
    in.name = fields.optional_text("name");
    in.subject = fields.optional_text("subject");
    in.body_text = fields.optional_text("body_text");
    check_text_length(fields, "name", in.name, 1, kNameMaxChars);
    check_text_length(fields, "subject", in.subject, 0, kSubjectMaxChars);
    check_text_length(fields, "body_text", in.body_text, 1, kBodyMaxChars);
    // Issues are collected up to here so that one answer can name several wrong fields.
    // create_template dereferences name and body_text without a test, so it relies on finish() not
    // returning once an issue was added.
    fields.finish();
    return in;
  }
};

// Reads the file anew on each call and keeps no copy, so a change saved by another request shows
// at the next listing.
Response list_templates(Request& request) {
  auto& runtime = archive_runtime(request);
  const auto set = load_template_set(app::templates_path(*runtime.settings()));
  Json items = Json::array();
  for (const auto& entry : set.templates()) items.push_back(template_value(entry));
  return json_response(Json{{"items", std::move(items)}});
}

Response create_template(Request& request) {
  const auto in = TemplateInput::parse(request, false);
  auto& runtime = archive_runtime(request);
  // Held from the load to the save. Two changes that each loaded the old list would otherwise save
  // one after the other, and the second would drop the first one's entry. The body is parsed
  // before the lock, so a bad request never waits for it.
  app::RankedGuard guard(runtime.write_lock());
  const auto path = app::templates_path(*runtime.settings());
  auto templates = load_template_set(path).templates();
  TemplateEntry entry = validated(*in.name, in.subject.value_or(""), *in.body_text);
  // The slug is made from the name and given the ids in use, so that a second template of the same
  // name can get an id of its own.
  std::set<std::string> ids;
  for (const auto& t : templates) ids.insert(t.id);
  entry.id = app::template_slug(entry.name, ids);
  // A copy goes into the list, because the list is moved away for saving and entry is still needed
  // for the answer.
  templates.push_back(entry);
  app::save_template_set(path, TemplateSet(std::move(templates)));
  return json_response(template_value(entry), 201);
}

Response update_template(Request& request) {
  const std::string id = request.path_param("template_id");
  const auto in = TemplateInput::parse(request, true);
  auto& runtime = archive_runtime(request);
  app::RankedGuard guard(runtime.write_lock());
  const auto path = app::templates_path(*runtime.settings());
  auto templates = load_template_set(path).templates();
  // The search runs under the lock, on the list just loaded, so a template deleted by an earlier
  // request is answered 404 and not brought back.
  auto it = std::find_if(templates.begin(), templates.end(), [&](const TemplateEntry& t) { return t.id == id; });
  if (it == templates.end()) throw HttpError(404, "template.notFound", "模板不存在");
  // Fields that were not sent keep their stored text, and the merged whole is validated. A patch
  // with only a subject therefore also passes the old name and body through the registry's rules
  // again.
  TemplateEntry entry = validated(in.name.value_or(it->name), in.subject.value_or(it->subject),
                                  in.body_text.value_or(it->body_text));
  // The id stays as it was even when the name changes, so clients holding the id can go on using
  // it.
  entry.id = it->id;
  *it = entry;
  app::save_template_set(path, TemplateSet(std::move(templates)));
  return json_response(template_value(entry));
}

Response delete_template(Request& request) {
  const std::string id = request.path_param("template_id");
  auto& runtime = archive_runtime(request);
  app::RankedGuard guard(runtime.write_lock());
  const auto path = app::templates_path(*runtime.settings());
  auto templates = load_template_set(path).templates();
  const auto removed = std::erase_if(templates, [&](const TemplateEntry& t) { return t.id == id; });
  // Thrown before the save, so an unknown id leaves the file untouched.
  if (removed == 0) throw HttpError(404, "template.notFound", "模板不存在");
  app::save_template_set(path, TemplateSet(std::move(templates)));
  return json_response(Json{{"deleted", true}});
}

}  // namespace

// Listing needs a signed-in caller; the three routes that rewrite the file need write access.
void register_template_routes(Router& r) {
  r.get("/templates", Access::auth, list_templates);
  r.post("/templates", Access::write, create_template);
  r.patch("/templates/{template_id}", Access::write, update_template);
  r.del("/templates/{template_id}", Access::write, delete_template);
}

}  // namespace brevant::api
