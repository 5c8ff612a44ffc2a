#pragma once
// The full-text table's "trigram" tokenizer, faster for the documents it
// indexes. Every message's subject, addresses and body pass through it inside
// the write lock, one token per character; SQLite's own tokenizer folds each
// character three times (once for each token it belongs to) and copies every
// token. This one folds each character once and hands lower-case ASCII text
// over as it is.
//
// It produces exactly SQLite's tokens, so the stored index is the same byte
// for byte: the case folding is read from SQLite's own tokenizer (each code
// point once, at the first document that needs it), SQLite still creates and
// configures every tokenizer instance, and anything else (queries, snippets,
// text that is not valid UTF-8 or holds a NUL, a tokenizer that does not fold
// case) is passed on to SQLite's own tokenizer.
namespace brevant::storage {

class Connection;

// Puts the tokenizer in place of SQLite's "trigram" on this connection. It
// takes effect for the full-text tables the connection opens afterwards, so
// it runs before anything touches one. Does nothing when FTS5 is missing or
// the tokenizer is already in place.
void install_trigram_tokenizer(Connection& conn);

}  // namespace brevant::storage
