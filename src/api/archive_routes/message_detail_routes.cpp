// The routes that open one message. With `account` given, a message outside
// that account's view answers exactly like a missing one, so a scoped view
// never reveals another account's mail through a direct URL.
#include <charconv>
#include <limits>
#include <optional>
#include <set>
#include <string>

#include "api/archive_routes/draft_support.h"
#include "api/archive_routes/message_support.h"
#include "api/archive_routes/modules.h"
#include "api/route_helpers.h"
#include "api/route_module.h"
#include "app/archive_runtime.h"
#include "analysis/orchestrator.h"
#include "analysis/threading.h"
#include "archive/email_html.h"
#include "archive/mime_part_extractor.h"
#include "outbound/smtp_transport.h"
#include "storage/cursor.h"
#include "storage/flat_pages.h"
#include "storage/message_detail.h"
#include "utils/log.h"
#include "utils/regex.h"
#include "utils/time.h"
#include "utils/unicode.h"
#include "utils/url.h"

namespace brevant::api {
namespace {

[[noreturn]] void message_not_found() { throw HttpError(404, "message.notFound", "邮件档案不存在"); }

// What `load` finds for the id, else, for an id that a cold deletion retired,
// for the message that holds the same bytes now (a link or a citation made
// before the deletion leads to it; `artifact_id` becomes its id). A retired
// id whose bytes the archive no longer holds answers that the mail is gone.
template <class Load>
auto load_message(app::ArchiveRuntime& runtime, std::int64_t& artifact_id, Load load) {
  auto found = load(artifact_id);
  if (found) return found;
  std::optional<storage::RetiredArtifact> retired;
  {
    auto session = runtime.database().session();
    retired = storage::retired_artifact(session, artifact_id);
  }
  if (!retired) message_not_found();
  if (!retired->holder) throw HttpError(410, "message.gone", "这封邮件已不在档案中");
  artifact_id = *retired->holder;
  found = load(artifact_id);
  if (!found) message_not_found();
  return found;
}

// The common opening: runtime, then the checked and normalised account scope.
std::optional<std::string> detail_account_scope(Request& request, app::ArchiveRuntime& runtime) {
  QueryFields fields(request);
  auto account = fields.text("account", 320);
  fields.finish();
  return archive_account_scope(runtime, account);
}

// The stored bytes exactly as received, verified against the recorded digest
// and size first: a damaged blob is never served.
Response export_raw_message(Request& request) {
  std::int64_t artifact_id = int_param(request, "artifact_id");
  auto& runtime = archive_runtime(request);
  const auto account = detail_account_scope(request, runtime);
  const auto row = load_message(runtime, artifact_id, [&](std::int64_t id) {
    auto session = runtime.database().session();
    return storage::raw_message_row(session, id, account);
  });
  const storage::Blob& blob = row->second;
  const auto& blobs = runtime.blob_store();
  if (!blobs.verify(blob.relative_key, blob.sha256, blob.size)) {
    throw HttpError(500, "integrity.blobVerifyFailed", "原始邮件 Blob 校验失败");
  }
  Bytes content;
  try {
    content = blobs.read_bytes(blob.relative_key);
  } catch (const std::exception&) {
    throw HttpError(500, "integrity.blobVerifyFailed", "原始邮件 Blob 校验失败");
  }
  // Replaced between the check and the read: still never served.
  if (static_cast<std::int64_t>(content.size()) != blob.size) {
    throw HttpError(500, "integrity.blobVerifyFailed", "原始邮件 Blob 校验失败");
  }
  Response response;
  response.content_type = "message/rfc822";
  response.body.assign(content.view());
  response.set_header("Content-Disposition", "attachment; filename=message-" + std::to_string(artifact_id) + ".eml");
  return response;
}


template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json addresses_json(std::string_view stored) {
  Json out = Json::array();
  for (const auto& a : storage::address_list(stored)) {
    out.push_back(Json{{"name", or_null(a.name)}, {"address", or_null(a.address)}});
  }
  return out;
}

// The parts a reader renders as the message's HTML: not attachments, and
// exactly text/html (a text/html attachment is a file, never rendered).
std::vector<storage::MimePart> html_body_parts(const std::vector<storage::MimePart>& parts) {
  std::vector<storage::MimePart> out;
  for (const auto& part : parts) {
    if (!part.is_attachment && part.content_type == "text/html") out.push_back(part);
  }
  return out;
}

Json part_value(const storage::MimePart& part) {
  return Json{{"id", part.id},
              {"part_path", part.part_path},
              {"filename", or_null(part.filename)},
              {"content_type", part.content_type},
              {"size", or_null(part.decoded_size)},
              {"sha256", or_null(part.decoded_sha256)}};
}

std::string html_text(const archive::ExtractedPart& extracted, const storage::MimePart& part) {
  return archive::decode_part_text(extracted.content, part.charset ? part.charset : extracted.charset);
}

// The HTML a reply quotes, from the first HTML part as decoded: sanitised
// with no image at all, then every img element removed so a quoted reply
// never fetches anything.
std::optional<std::string> quote_html(const std::optional<std::string>& first_html, storage::Id artifact_id) {
  if (!first_html) {
    log::get("api")->warn("quote_html 提取失败，按纯文本引用处理: artifact={}", artifact_id);
    return std::nullopt;
  }
  const std::string& html = *first_html;
  static const Regex img_tag(R"(<img\b[^>]*>)", Regex::Options{.caseless = true});
  std::string quoted = unicode::trim(img_tag.replace_all(archive::sanitize_email_html(html, {}, false).html, ""));
  if (quoted.empty()) return std::nullopt;
  return quoted;
}


// The message's conversation in the scope's partition (without a scope, the
// lowest account's), members in conversation order.
Response show_message_thread(Request& request) {
  std::int64_t artifact_id = int_param(request, "artifact_id");
  auto& runtime = archive_runtime(request);
  const auto account = detail_account_scope(request, runtime);
  const auto index = runtime.thread_index()->get();
  const analysis::ThreadInfo* thread = load_message(runtime, artifact_id, [&](std::int64_t id) {
    return account ? index->thread_of(id, std::string_view(*account)) : index->thread_of(id);
  });
  std::vector<storage::MessageSummary> summaries;
  {
    auto session = runtime.database().session();
    std::vector<storage::MessageRow> rows;
    const analysis::MemberIds ids = thread->member_ids();
    const std::vector<std::int64_t> members(ids.begin(), ids.end());
    for (const storage::MessageArtifact& a : storage::thread_member_artifacts(session, members)) {
      storage::MessageRow row;
      row.id = a.id;
      row.raw_sha256 = a.raw_sha256;
      row.rfc_message_id = a.rfc_message_id;
      row.subject = a.subject;
      row.from_json = a.from_json;
      row.to_json = a.to_json;
      row.cc_json = a.cc_json;
      row.sent_at = a.sent_at;
      row.body_text = a.body_text;
      row.parse_status = a.parse_status;
      rows.push_back(std::move(row));
    }
    summaries = storage::message_summaries(session, rows);
  }
  Json messages = Json::array();
  for (const auto& summary : summaries) messages.push_back(summary_json(summary));
  // Cached only: reading the route never asks the model for an analysis.
  auto ai = runtime.ai();
  std::optional<Json> thread_summary = ai->get_thread_summary(artifact_id, account);
  std::optional<std::string> thread_summary_error =
      thread_summary ? std::nullopt : ai->get_thread_summary_failure(artifact_id, account);
  Json body{{"thread_id", thread->thread_id()},
            {"thread_key", storage::encode_thread_key(thread->account(), thread->thread_id())},
            {"account", thread->account().empty() ? Json(nullptr) : Json(thread->account())},
            {"normalized_subject", thread->normalized_subject()},
            {"count", thread->count()},
            {"messages", std::move(messages)},
            {"thread_summary", thread_summary ? std::move(*thread_summary) : Json(nullptr)},
            {"thread_summary_error", thread_summary_error ? Json(*thread_summary_error) : Json(nullptr)}};
  return json_response(body);
}

// Code points [offset, offset + count) of `text` (count 0: to the end).
std::string code_point_slice(std::string_view text, std::uint64_t offset, std::uint64_t count) {
  std::size_t at = 0;
  for (std::uint64_t skipped = 0; at < text.size() && skipped < offset; ++skipped) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  const std::string_view rest = text.substr(at);
  return count == 0 ? std::string(rest) : unicode::truncate(rest, static_cast<std::size_t>(count));
}

// With `body_offset` or `body_max_chars` (code points; 0 for the latter: to
// the end) the body comes as that piece, with `body_total_chars`: so a
// client bounded in what it reads shows any body, a piece at a time.
Response show_message(Request& request) {
  std::int64_t artifact_id = int_param(request, "artifact_id");
  auto& runtime = archive_runtime(request);
  QueryFields fields(request);
  const auto account_text = fields.text("account", 320);
  const std::int64_t body_offset = fields.integer("body_offset", 0, 0, std::numeric_limits<std::int64_t>::max());
  const std::int64_t body_max_chars = fields.integer("body_max_chars", 0, 0, std::numeric_limits<std::int64_t>::max());
  fields.finish();
  const auto account = archive_account_scope(runtime, account_text);
  std::optional<storage::Classification> classification;
  const auto detail = load_message(runtime, artifact_id, [&](std::int64_t id) {
    auto session = runtime.database().session();
    auto found = storage::load_message_detail(session, id, account);
    if (found) {
      auto latest = storage::latest_classifications(session, {id});
      if (auto it = latest.find(id); it != latest.end()) classification = it->second;
    }
    return found;
  });
  const storage::MessageArtifact& a = detail->artifact;

  const auto html_parts = html_body_parts(detail->parts);
  // Each HTML part is read and decoded once, for its image references and the quote.
  const auto html_texts = decoded_html_parts(runtime, html_parts);
  const std::set<std::string> referenced = referenced_inline_cids(html_texts);
  std::optional<std::string> quoted;
  if (!html_texts.empty()) quoted = quote_html(html_texts.front(), artifact_id);

  Json attachments = Json::array();
  Json inline_images = Json::array();
  for (const auto& part : detail->parts) {
    if (is_inline_image_part(part, referenced)) {
      inline_images.push_back(part_value(part));
    } else if (part.is_attachment) {
      attachments.push_back(part_value(part));
    }
  }

  Json outbound = nullptr;
  if (detail->outbound) {
    const storage::SendAttempt& attempt = *detail->outbound;
    outbound = Json{{"attempt_id", attempt.id},
                    {"status", attempt.status},
                    {"sent_copy_status", attempt.sent_copy_status},
                    {"error", or_null(attempt.error_message)},
                    // The reply to the latest transaction (a resend's, once one went out).
                    {"smtp_response", or_null(outbound::latest_reply(attempt.smtp_response))},
                    {"refused_recipients", outbound::refused_recipients(attempt.smtp_response)},
                    {"refusals", refusals_value(outbound::recipient_refusals(attempt.smtp_response))}};
  }
  Json class_json = nullptr;
  if (classification) {
    class_json = Json{{"category", or_null(classification->category)},
                      {"confidence", or_null(classification->confidence)},
                      {"match_type", or_null(classification->match_type)}};
  }
  const storage::LocalMessageState state = detail->local_state.value_or(storage::LocalMessageState{});
  Json body{{"id", a.id},
            {"raw_sha256", a.raw_sha256},
            {"semantic_fingerprint", or_null(a.semantic_fingerprint)},
            {"message_id", or_null(a.rfc_message_id)},
            {"references", storage::reference_ids(a.references_json)},
            {"subject", or_null(a.subject)},
            {"from", addresses_json(a.from_json)},
            {"to", addresses_json(a.to_json)},
            {"cc", addresses_json(a.cc_json)},
            {"reply_to", addresses_json(a.reply_to_json.value_or("[]"))},
            {"sent_at", a.sent_at ? Json(format_iso(*a.sent_at)) : Json(nullptr)},
            {"body_text", or_null(a.body_text)},
            {"quote_html", or_null(quoted)},
            {"html_part_id", html_parts.empty() ? Json(nullptr) : Json(html_parts.front().id)},
            {"parse_status", a.parse_status},
            {"parse_error", or_null(a.parse_error)},
            {"parser_version", a.parser_version},
            {"classification", std::move(class_json)},
            {"account_candidates", detail->account_candidates},
            {"active_mailbox_roles", detail->mailbox_roles},
            {"state", {{"is_read", state.is_read}, {"is_starred", state.is_starred}, {"is_hidden", state.is_hidden}}},
            {"outbound", std::move(outbound)},
            {"attachments", std::move(attachments)},
            {"inline_images", std::move(inline_images)}};
  if (body_offset > 0 || body_max_chars > 0) {
    body["body_total_chars"] = a.body_text ? unicode::code_point_count(*a.body_text) : 0;
    if (a.body_text) {
      body["body_text"] = code_point_slice(*a.body_text, static_cast<std::uint64_t>(body_offset),
                                           static_cast<std::uint64_t>(body_max_chars));
    }
  }
  return json_response(body);
}


// The HTML body as a stand-alone sanitised document for a sandboxed frame.
// Parsed from the verified raw message on every request and never cached.
Response message_body_html(Request& request) {
  std::int64_t artifact_id = int_param(request, "artifact_id");
  auto& runtime = archive_runtime(request);
  QueryFields fields(request);
  auto account_text = fields.text("account", 320);
  const bool allow_remote = fields.boolean("allow_remote_images", false);
  const std::string theme = fields.text("theme").value_or("auto");
  fields.finish();
  const auto account = archive_account_scope(runtime, account_text);

  const auto loaded = load_message(runtime, artifact_id, [&](std::int64_t id) {
    auto session = runtime.database().session();
    return storage::load_artifact_with_parts(session, id, account);
  });
  const auto html_parts = html_body_parts(loaded->second);
  if (html_parts.empty()) throw HttpError(404, "message.noHtmlBody", "该邮件没有 HTML 正文");

  // Inline images are fetched by the frame under the same scope as the page.
  const std::string scope_suffix = account ? "&account=" + url::percent_encode(*account) : "";
  std::map<std::string, std::string> cid_map;
  for (const auto& part : loaded->second) {
    if (!part.content_id || !is_inline_image_type(part.content_type)) continue;
    const std::string cid = bare_content_id(*part.content_id);
    if (cid.empty()) continue;
    cid_map.emplace(cid, "/api/v2/parts/" + std::to_string(part.id) + "/content?inline=1" + scope_suffix);
  }

  const storage::MimePart& first = html_parts.front();
  std::string html;
  try {
    archive::MimePartExtractor extractor(runtime.database(), runtime.blob_store());
    html = html_text(extractor.extract(first.id), first);
  } catch (const archive::MimePartNotFoundError& e) {
    throw HttpError(404, "message.htmlPartMissing", e.what());
  } catch (const std::exception& e) {
    throw HttpError(500, "message.htmlPartReadFailed", e.what(), Json{{"reason", e.what()}});
  }
  const archive::SanitizedHtml clean = archive::sanitize_email_html(html, cid_map, allow_remote);
  Response response;
  response.content_type = "text/html; charset=utf-8";
  response.body = archive::wrap_email_document(clean.html, theme);
  response.set_header("Content-Security-Policy", "sandbox allow-same-origin allow-popups allow-popups-to-escape-sandbox");
  response.set_header("Cache-Control", "no-store");
  response.set_header("X-Remote-Images-Blocked", std::to_string(clean.blocked_remote_images));
  return response;
}

// The one byte range a Range header asks of `size` bytes (RFC 9110 §14.1.2):
// "bytes=first-last", "bytes=first-" or "bytes=-suffix". Nothing: the whole
// (no header, another unit, a list of ranges or a form that does not parse,
// all of which a server may ignore). Throws the 416 of a range that starts
// past the end.
std::optional<std::pair<std::uint64_t, std::uint64_t>> requested_range(std::string_view header, std::uint64_t size) {
  std::string_view spec = unicode::ascii_trim(header);
  if (spec.size() < 6 || !unicode::ascii_iequals(spec.substr(0, 6), "bytes=")) return std::nullopt;
  spec = unicode::ascii_trim(spec.substr(6));
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view text) -> std::optional<std::uint64_t> {
    text = unicode::ascii_trim(text);
    std::uint64_t value = 0;
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc()) value = std::numeric_limits<std::uint64_t>::max();  // past any size
    return value;
  };
  const auto first = number(spec.substr(0, dash));
  const std::string_view last_text = unicode::ascii_trim(spec.substr(dash + 1));
  const auto last = last_text.empty() ? std::optional<std::uint64_t>() : number(last_text);
  if (!last_text.empty() && !last) return std::nullopt;
  std::pair<std::uint64_t, std::uint64_t> range;
  if (!first) {  // a suffix: the last N bytes
    if (!last || (!spec.substr(0, dash).empty())) return std::nullopt;
    if (*last == 0 || size == 0) throw HttpError(416, api_error("attachment.rangeNotSatisfiable", "请求的字节范围超出附件大小",
                                                                 Json{{"size", size}}),
                                                 HeaderMap{{"Content-Range", "bytes */" + std::to_string(size)}});
    range = {size - std::min(*last, size), size - 1};
  } else {
    if (last && *last < *first) return std::nullopt;  // invalid: ignored
    if (*first >= size) {
      throw HttpError(416, api_error("attachment.rangeNotSatisfiable", "请求的字节范围超出附件大小", Json{{"size", size}}),
                      HeaderMap{{"Content-Range", "bytes */" + std::to_string(size)}});
    }
    range = {*first, last ? std::min(*last, size - 1) : size - 1};
  }
  return range;
}

// The 404 or 500 of a part the extractor cannot give.
template <class Read>
auto read_part(Read read) {
  try {
    return read();
  } catch (const archive::MimePartNotFoundError& e) {
    throw HttpError(404, "attachment.notFound", e.what());
  } catch (const std::exception& e) {
    throw HttpError(500, "attachment.readFailed", e.what(), Json{{"reason", e.what()}});
  }
}

// One part's decoded bytes, or the one range of them a Range header asks
// (206 with Content-Range; 416 when it starts past the end). A range reads
// the raw blob around it only, once the part has been extracted whole
// before; the whole is always extracted and verified anew. Inline only for
// raster images, and then still sandboxed; everything else (SVG, HTML,
// PDF...) is a download, so stored content never runs in the service's
// origin.
Response download_part(Request& request) {
  const std::int64_t part_id = int_param(request, "part_id");
  auto& runtime = archive_runtime(request);
  QueryFields fields(request);
  auto account_text = fields.text("account", 320);
  const bool want_inline = fields.boolean("inline", false);
  fields.finish();
  const auto account = archive_account_scope(runtime, account_text);
  if (account) {
    auto session = runtime.database().session();
    if (!storage::part_in_scope(session, part_id, *account)) throw HttpError(404, "attachment.notFound", "附件不存在");
  }
  const archive::MimePartExtractor extractor(runtime.database(), runtime.blob_store(), &runtime.part_indexes());
  Response response;
  // The decoded bytes' SHA-256 is their strong validator: a client reading
  // in ranges learns what the whole is, and an If-Range naming other bytes
  // gets the whole (RFC 9110 §13.1.5).
  auto validate = [&response](const archive::ExtractedPart& part) {
    const std::string etag = "\"" + part.sha256 + "\"";
    response.set_header("ETag", etag);
    response.set_header("Accept-Ranges", "bytes");
    return etag;
  };
  std::optional<archive::ExtractedPart> part;
  if (!request.header("Range").empty()) {
    const auto opened = read_part([&] { return extractor.open(part_id); });
    const std::string etag = validate(opened.about);
    const std::string_view if_range = request.header("If-Range");
    const auto range = if_range.empty() || if_range == etag ? requested_range(request.header("Range"), opened.size)
                                                            : std::nullopt;
    if (range) {
      response.status = 206;
      response.set_header("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                               std::to_string(range->second) + "/" + std::to_string(opened.size));
      const Bytes bytes = read_part([&] { return opened.read(range->first, range->second - range->first + 1); });
      response.body.assign(bytes.view());
      part = opened.about;
    } else if (!opened.indexed()) {
      // Extracted and verified whole just now: that is the answer.
      response.body.assign(opened.read(0, opened.size).view());
      part = opened.about;
    }
  }
  if (!part) {
    part = read_part([&] { return extractor.extract(part_id); });
    validate(*part);
    response.body.assign(part->content.view());
  }
  const bool as_inline = want_inline && is_inline_image_type(part->content_type);
  response.content_type = part->content_type;
  const std::string name = part->filename.empty() ? std::string(archive::kUnnamedPart) : part->filename;
  response.set_header("Content-Disposition",
                      std::string(as_inline ? "inline" : "attachment") + "; filename*=UTF-8''" + url::percent_encode(name, ""));
  if (as_inline) {
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("Content-Security-Policy", "sandbox");
  }
  return response;
}

}  // namespace

void register_message_detail_routes(Router& r) {
  r.get("/messages/{artifact_id:int}/thread", Access::auth, show_message_thread);
  r.get("/messages/{artifact_id:int}", Access::auth, show_message);
  r.get("/messages/{artifact_id:int}/raw", Access::auth, export_raw_message);
  r.get("/messages/{artifact_id:int}/body.html", Access::auth, message_body_html);
  r.get("/parts/{part_id:int}/content", Access::auth, download_part);
}

}  // namespace brevant::api
