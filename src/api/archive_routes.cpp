#include "api/archive_routes.h"

#include "api/archive_routes/modules.h"
#include "api/router.h"

namespace brevant::api {

// Route modules register here in this order (earlier modules win a shape
// they share with a later one): status, messages, attachments, message
// detail, ai, sync, accounts, cloud attachments, settings, feedback, classify,
// contacts, blacklist, mail groups, group chats, drafts (records and editing,
// assist, attachments, scheduling), signatures, templates, maintenance (with
// the cold archive), updates, push. Add a module's register function to its
// place in the list below and declare it in archive_routes/modules.h.
void register_archive_routes(Router& router) {
  register_status_routes(router);
  register_message_list_routes(router);
  register_message_state_routes(router);
  register_attachment_routes(router);
  register_message_detail_routes(router);
  register_ai_routes(router);
  register_sync_routes(router);
  register_account_routes(router);
  register_cloud_attachment_routes(router);
  register_settings_routes(router);
  register_feedback_routes(router);
  register_classification_routes(router);
  register_contact_routes(router);
  register_blacklist_routes(router);
  register_mail_group_routes(router);
  register_group_chat_routes(router);
  register_draft_routes(router);
  register_draft_assist_routes(router);
  register_draft_attachment_routes(router);
  register_draft_schedule_routes(router);
  register_signature_routes(router);
  register_template_routes(router);
  register_maintenance_routes(router);
  register_cold_archive_routes(router);
  register_update_routes(router);
  register_push_routes(router);
}

}  // namespace brevant::api
