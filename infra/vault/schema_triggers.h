// The guard triggers that keep sources and document versions immutable, as statements that
// create them again.
//
// The few operations that must remove such rows (deleting a document, pruning versions,
// re-registering a released source) drop a guard inside their own transaction and run the
// matching statement here before they commit, so no other writer ever sees the table unguarded.
// The definitions are those the schema migrations leave in place; "IF NOT EXISTS" makes them
// harmless while the guard still exists.
#pragma once

namespace lorvex::vault {

// Allows exactly one change of a source row: original_retained from 1 to 0, nothing else.
inline constexpr const char* kSourceNoUpdateTrigger =
    "CREATE TRIGGER IF NOT EXISTS source_no_update BEFORE UPDATE ON source\n"
    "WHEN NOT (OLD.original_retained IS 1 AND NEW.original_retained IS 0\n"
    "  AND NEW.id IS OLD.id AND NEW.source_hash IS OLD.source_hash\n"
    "  AND NEW.media_type IS OLD.media_type AND NEW.size IS OLD.size\n"
    "  AND NEW.blob_hash IS OLD.blob_hash AND NEW.discovered_at IS OLD.discovered_at)\n"
    "BEGIN\n"
    "  SELECT RAISE(ABORT, 'immutable source');\n"
    "END;\n";

inline constexpr const char* kSourceNoDeleteTrigger =
    "CREATE TRIGGER IF NOT EXISTS source_no_delete BEFORE DELETE ON source\n"
    "BEGIN\n"
    "  SELECT RAISE(ABORT, 'immutable source');\n"
    "END;\n";

inline constexpr const char* kDocumentVersionNoUpdateTrigger =
    "CREATE TRIGGER IF NOT EXISTS document_version_no_update BEFORE UPDATE ON document_version\n"
    "BEGIN\n"
    "  SELECT RAISE(ABORT, 'immutable document version');\n"
    "END;\n";

inline constexpr const char* kDocumentVersionNoDeleteTrigger =
    "CREATE TRIGGER IF NOT EXISTS document_version_no_delete BEFORE DELETE ON document_version\n"
    "BEGIN\n"
    "  SELECT RAISE(ABORT, 'immutable document version');\n"
    "END;\n";

}  // namespace lorvex::vault
