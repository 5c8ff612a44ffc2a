#pragma once
// Errors of the archive database. Type names are stored in durable rows:
// never rename one.
#include "utils/error.h"

namespace brevant::storage {

// Any failure reported by SQLite that is not one of the kinds below.
BREVANT_ERROR_KIND(DatabaseError, RuntimeError);
// A constraint refused the statement (unique, foreign key, not null).
BREVANT_ERROR_KIND(IntegrityError, DatabaseError);
// The database stayed locked past the busy time-out.
BREVANT_ERROR_KIND(DatabaseBusyError, DatabaseError);
// The full-text index found its own records damaged (garbled blocks): the
// index's failure, not the archive's.
BREVANT_ERROR_KIND(FullTextIndexError, DatabaseError);

// The file is not an archive database, has an unsupported version, or lacks
// tables.
BREVANT_ERROR_KIND(IncompatibleArchiveSchemaError, RuntimeError);

// Work bound to a database generation that a restore has replaced.
BREVANT_ERROR_KIND(ArchiveReplacedError, RuntimeError);
inline constexpr const char* kArchiveReplacedMessage = "档案已恢复，请刷新后重新执行此操作";

}  // namespace brevant::storage
