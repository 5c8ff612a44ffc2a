// The address book: contacts and their mail domains from the contact index,
// one contact's detail (recent mail, frequent co-correspondents, unread
// count, blocked flag) and the contact's AI profile. Every route takes an
// optional account and then shows that account's view only.
#include <algorithm>
#include <limits>
#include <map>
#include <unordered_map>

#include "analysis/contacts.h"
#include "api/archive_routes/message_support.h"
#include "api/archive_routes/modules.h"
#include "api/route_helpers.h"
#include "api/route_module.h"
#include "app/archive_runtime.h"
#include "storage/archive_status.h"
#include "storage/mail_group.h"
#include "utils/unicode.h"

namespace brevant::api {
namespace {

using analysis::ContactEntry;

// Taken from the mails fetched under CONTACT_RELATED_WINDOW, so a larger value than that window
// would have no effect.
constexpr std::size_t CONTACT_DETAIL_RECENT = 20;
// How many of the contact's mails one detail request fetches. Both the recent list and the shared
// counts come from these, so `shared` is a count within the window and not over the whole archive.
constexpr std::int64_t CONTACT_RELATED_WINDOW = 200;
constexpr std::size_t CONTACT_RELATED_LIMIT = 8;
// Compared with To and Cc together: a mail with 20 recipients still counts towards related
// contacts, one with 21 does not.
constexpr std::size_t CONTACT_RELATED_MAX_RECIPIENTS = 20;

// The account of the view, checked and normalised, with the runtime.
struct Scope {
  // A reference, so a Scope is for use within the request and must not outlive the runtime.
  app::ArchiveRuntime& runtime;
  std::optional<std::string> account;

  // Callers must keep the returned pointer for as long as they use entries found through it, since
  // search() and find() give out plain pointers.
  std::shared_ptr<const analysis::ContactIndex> index() const {
    auto service = runtime.contact_index();
    return account ? service->get(std::string_view(*account)) : service->get();
  }
  // Unread inbox mail per sender address, in the account's inboxes when scoped.
  std::map<std::string, std::int64_t> unread_by_sender() const {
    auto pinned = runtime.query_host();
    return storage::unread_inbox_by_sender(pinned.host, account);
  }
};

// Called after the route's query fields were checked, so a malformed query is answered before the
// account is looked at.
Scope open_scope(Request& request, const std::optional<std::string>& account) {
  auto& runtime = archive_runtime(request);
  return Scope{runtime, archive_account_scope(runtime, account)};
}

// Senders without unread mail have no entry in the map, which reads as zero.
std::int64_t unread_of(const std::map<std::string, std::int64_t>& unread, const std::string& address) {
  const auto it = unread.find(address);
  return it == unread.end() ? 0 : it->second;
}

// The fields a list item and the detail share, in their order up to `keywords`.
Json contact_fields(const ContactEntry& c, bool with_variants) {
  Json value = Json::object();
  value["address"] = c.address;
  value["display_name"] = text_or_null(c.display_name);
  // Only the detail asks for the variants. They are inserted at this point to keep the order of
  // the fields.
  if (with_variants) {
    Json variants = Json::array();
    for (const auto& [name, count] : c.name_variants) variants.push_back(Json{{"name", name}, {"count", count}});
    value["name_variants"] = std::move(variants);
  }
  value["from_count"] = c.from_count;
  value["to_count"] = c.to_count;
  value["first_seen_at"] = time_or_null(c.first_seen_at);
  value["last_seen_at"] = time_or_null(c.last_seen_at);
  value["last_subject"] = c.last_subject ? Json(*c.last_subject) : Json(nullptr);
  value["keywords"] = c.keywords;
  return value;
}

// The path's address as a complete address, lower-cased; 400
// contact.invalidAddress otherwise.
std::string contact_address(const Request& request) {
  const std::string& given = request.path_param("address");
  try {
    // Trimmed before the check, so blanks around the address do no harm. The error below quotes
    // the address as given.
    return storage::normalize_contact_pattern(unicode::python_trim(given));
  } catch (const storage::MailGroupError&) {
    throw HttpError(400, "contact.invalidAddress", "联系人条件必须是完整邮箱地址: " + given, Json{{"value", given}});
  }
}

Response list_contacts(Request& request) {
  QueryFields fields(request);
  const auto q = fields.text("q", 100);
  const auto domain_text = fields.text("domain", 255);
  const auto account = fields.text("account", 320);
  const auto limit = static_cast<std::size_t>(fields.integer("limit", 20, 1, 200));
  fields.finish();
  const Scope scope = open_scope(request, account);
  // A domain filter names one organisation exactly; subdomains are others.
  std::optional<std::string> suffix;
  if (domain_text) {
    try {
      suffix = "@" + storage::normalize_domain_pattern(*domain_text);
    } catch (const storage::MailGroupError&) {
      throw HttpError(400, "contact.invalidDomain", "无效的邮箱域名: " + *domain_text, Json{{"value", *domain_text}});
    }
  }
  const auto index = scope.index();
  // Searched without a limit, because the domain filter and the total come afterwards. Cutting to
  // `limit` here would lose matches of the domain and make the total too small.
  auto pool = index->search(q.value_or(""), std::numeric_limits<std::size_t>::max());
  if (suffix) {
    std::erase_if(pool, [&](const ContactEntry* c) { return !c->address.ends_with(*suffix); });
  }
  // Fetched once for the whole page and looked up per contact, instead of one query for each row.
  const auto unread = scope.unread_by_sender();
  Json items = Json::array();
  for (std::size_t i = 0; i < pool.size() && i < limit; ++i) {
    Json value = contact_fields(*pool[i], false);
    value["unread"] = unread_of(unread, pool[i]->address);
    items.push_back(std::move(value));
  }
  // The total counts the matches after the domain filter and not the items returned, so the client
  // can tell that there are more.
  return json_response(Json{{"items", std::move(items)}, {"total", static_cast<std::int64_t>(pool.size())}});
}

Response list_contact_domains(Request& request) {
  QueryFields fields(request);
  const auto q = fields.text("q", 100);
  const auto account = fields.text("account", 320);
  const auto limit = static_cast<std::size_t>(fields.integer("limit", 50, 1, 500));
  fields.finish();
  const Scope scope = open_scope(request, account);
  std::string needle = unicode::to_lower(unicode::python_trim(q.value_or("")));
  // Drops leading "@" signs, so "@corp" searches for "corp". If nothing else is left,
  // find_first_not_of gives npos and min() turns it into the full length, which leaves an empty
  // needle that matches each domain.
  needle.erase(0, std::min(needle.find_first_not_of('@'), needle.size()));
  const auto index = scope.index();
  Json items = Json::array();
  std::int64_t total = 0;
  for (const auto& d : index->domains()) {
    // Matches any part of the domain, unlike the domain filter of list_contacts, which wants the
    // whole of it.
    if (d.domain.find(needle) == std::string::npos) continue;
    // Counting goes on after the page is full. With a limit of 2 and three matches, the first two
    // are added, the third is only counted, and the total is 3.
    if (static_cast<std::size_t>(total++) >= limit) continue;
    items.push_back(Json{{"domain", d.domain},
                         {"is_public", analysis::PUBLIC_MAIL_DOMAINS.contains(d.domain)},
                         {"contact_count", d.contact_count},
                         {"message_count", d.message_count},
                         {"first_seen_at", time_or_null(d.first_seen_at)},
                         {"last_seen_at", time_or_null(d.last_seen_at)}});
  }
  return json_response(Json{{"items", std::move(items)}, {"total", total}});
}

// For routes whose only query field is the account. It runs before the address is checked, so a
// bad query is reported first.
std::optional<std::string> account_query(const Request& request) {
  QueryFields fields(request);
  auto account = fields.text("account", 320);
  fields.finish();
  return account;
}

// Joins four sources: the contact index for the entry itself, the fetched mails for the recent and
// related lists, the unread counts, and the blacklist.
Response get_contact(Request& request) {
  const auto account = account_query(request);
  const std::string address = contact_address(request);
  const Scope scope = open_scope(request, account);
  const auto index = scope.index();
  // Points into `index`, which therefore has to stay in scope until the answer is built. An
  // unknown contact ends here, before any mail is fetched.
  const ContactEntry* contact = index->find(address);
  if (!contact) {
    throw HttpError(404, "contact.notFound", "联系人不存在或没有往来邮件: " + address, Json{{"address", address}});
  }
  const auto members = scope.runtime.ai()->contact_members(address, CONTACT_RELATED_WINDOW, scope.account);
  // The user's own addresses, left out of the related contacts below, where they would otherwise
  // turn up in much of the mail.
  const std::set<std::string> own = scope.runtime.own_addresses();

  Json recent = Json::array();
  // Shared message counts in the order the addresses were first met.
  std::vector<std::pair<std::string, std::int64_t>> shared;
  // Maps an address to its place in `shared`. For a, b, a the list becomes (a, 2), (b, 1), with a
  // at place 0 and b at place 1.
  std::unordered_map<std::string, std::size_t> position;
  for (const auto& mail : members.mails) {
    const auto senders = analysis::contact_addresses_from_json(mail.from_json);
    const auto to = analysis::contact_addresses_from_json(mail.to_json);
    const auto cc = analysis::contact_addresses_from_json(mail.cc_json);
    // Stands before the recipient check, so a mail to many people still shows among the recent
    // ones even though it is not counted for related contacts.
    if (recent.size() < CONTACT_DETAIL_RECENT) {
      // The sender side wins: a mail the contact both sent and received is shown as "from".
      const bool from = std::any_of(senders.begin(), senders.end(), [&](const auto& a) { return a.address == address; });
      recent.push_back(Json{{"id", mail.id},
                            {"subject", text_or_null(mail.subject)},
                            {"sent_at", time_or_null(mail.sent_at)},
                            {"side", from ? "from" : "to"}});
    }
    // A mailing-list blast says nothing about who works with whom.
    if (to.size() + cc.size() > CONTACT_RELATED_MAX_RECIPIENTS) continue;
    // Started anew for each mail, so an address that stands in both To and Cc adds one to its
    // count and not two.
    std::set<std::string> seen;
    for (const auto* list : {&senders, &to, &cc}) {
      for (const auto& a : *list) {
        if (a.address == address || own.contains(a.address) || !seen.insert(a.address).second) continue;
        // shared.size() is the place the address will get if it is new, so the append has to
        // follow directly. For a known address the stored place is kept.
        auto [it, inserted] = position.try_emplace(a.address, shared.size());
        if (inserted) shared.emplace_back(a.address, 0);
        ++shared[it->second].second;
      }
    }
  }
  // The stable sort keeps addresses with equal counts in the order they were first met, which also
  // settles who makes the last of the eight places.
  std::stable_sort(shared.begin(), shared.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  Json related = Json::array();
  for (std::size_t i = 0; i < shared.size() && i < CONTACT_RELATED_LIMIT; ++i) {
    // The other address need not be in this view's index; its name is then null, but the address
    // and the count are still given.
    const ContactEntry* other = index->find(shared[i].first);
    related.push_back(Json{{"address", shared[i].first},
                           {"display_name", other ? text_or_null(other->display_name) : Json(nullptr)},
                           {"shared", shared[i].second}});
  }

  Json value = contact_fields(*contact, true);
  value["unread"] = unread_of(scope.unread_by_sender(), address);
  // The total comes from the service and not from the size of the fetched list, which is bound to
  // the window.
  value["message_count"] = members.total;
  value["blocked"] = scope.runtime.blacklist().is_blocked(address);
  value["recent"] = std::move(recent);
  value["related"] = std::move(related);
  return json_response(value);
}

// A missing profile is a normal answer with `available` false and not a 404, so a client can offer
// to create one.
Json profile_answer(const std::optional<Json>& profile) {
  if (!profile) return Json{{"available", false}};
  return Json{{"available", true}, {"contact_profile", *profile}};
}

Response get_contact_profile(Request& request) {
  const auto account = account_query(request);
  const std::string address = contact_address(request);
  const Scope scope = open_scope(request, account);
  return json_response(profile_answer(scope.runtime.ai()->get_contact_profile(address, scope.account)));
}

Response create_contact_profile(Request& request) {
  const auto account = account_query(request);
  const std::string address = contact_address(request);
  const auto input = ArchiveSummaryInput::parse(request);
  const Scope scope = open_scope(request, account);
  // One pointer serves both the run and the reading afterwards, so both go to the same service
  // object.
  auto ai = scope.runtime.ai();
  try {
    (void)ai->generate_contact_profile(address, input.force, scope.account);
  } catch (const analysis::AnalysisRunError& e) {
    // A failed run and a refusal before it are kept apart: the first goes through analysis_failed,
    // the second answers 409.
    analysis_failed("contactProfile.analysisFailed", e);
  } catch (const ValueError& e) {
    // The only refusal before a run: no mail exchanged with the address.
    throw HttpError(409, "contactProfile.noCorrespondence", e.what());
  }
  // The run's return value is dropped and the profile read back the way the GET route does it, so
  // both routes answer alike. If nothing can be read after a run that did not throw, the answer is
  // 502.
  const auto profile = ai->get_contact_profile(address, scope.account);
  if (!profile) throw HttpError(502, "contactProfile.unreadable", "联系人画像生成后无法读取");
  return json_response(profile_answer(profile));
}

}  // namespace

// Reading needs a signed-in user, creating a profile needs write access. "domains" would also fit
// the {address} pattern; its fixed path is registered ahead of that one.
void register_contact_routes(Router& r) {
  r.get("/contacts", Access::auth, list_contacts);
  r.get("/contacts/domains", Access::auth, list_contact_domains);
  r.get("/contacts/{address}", Access::auth, get_contact);
  r.get("/contacts/{address}/profile", Access::auth, get_contact_profile);
  r.post("/contacts/{address}/profile", Access::write, create_contact_profile);
}

}  // namespace brevant::api
