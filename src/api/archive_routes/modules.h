/*
 * Declares one entry point per route module, through which the module adds its handlers to a
 * shared Router. The handlers themselves can then stay in unnamed namespaces, as only the register
 * function has to be visible outside its source. A definition must sit directly in brevant::api
 * with the same signature, or the link fails.
 */
#pragma once
// The register functions of the route modules, called in the order of
// archive_routes.cpp.
namespace brevant::api {

// A forward declaration is enough for reference parameters; a source that calls methods on the
// router needs its full definition.
class Router;

void register_status_routes(Router& router);
void register_message_list_routes(Router& router);
void register_message_state_routes(Router& router);
void register_attachment_routes(Router& router);
void register_message_detail_routes(Router& router);
void register_ai_routes(Router& router);
void register_sync_routes(Router& router);
void register_account_routes(Router& router);
void register_cloud_attachment_routes(Router& router);
void register_settings_routes(Router& router);
void register_feedback_routes(Router& router);
void register_classification_routes(Router& router);
void register_contact_routes(Router& router);
void register_blacklist_routes(Router& router);
void register_mail_group_routes(Router& router);
void register_group_chat_routes(Router& router);
void register_draft_routes(Router& router);
void register_draft_assist_routes(Router& router);
void register_draft_attachment_routes(Router& router);
void register_draft_schedule_routes(Router& router);
void register_signature_routes(Router& router);
void register_template_routes(Router& router);
void register_maintenance_routes(Router& router);
void register_cold_archive_routes(Router& router);
void register_update_routes(Router& router);
void register_push_routes(Router& router);

}  // namespace brevant::api
