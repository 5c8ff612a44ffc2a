#pragma once
// A generated mail corpus for the ingestion and sync benchmarks, deterministic
// for (shape, seed, index).
//
// "mixed" is a long-archive mailbox: about 170 KB per message on average,
// about 60 % of the messages in Chinese (UTF-8, partly base64 or
// quoted-printable, encoded-word subjects), about 45 % multipart with one or
// two attachments of up to 2 MB, some with an HTML alternative; one message in
// fifty repeats an earlier one byte for byte. "small" is plain text of 1 to
// 8 KiB with a 16 to 256 KiB attachment on every tenth.
#include <cstdint>
#include <string>
#include <string_view>

namespace brevant::bench {

enum class CorpusShape { mixed, small };

// Throws std::invalid_argument for an unknown name.
CorpusShape corpus_shape(const std::string& name);

std::string corpus_message(CorpusShape shape, std::uint64_t seed, std::int64_t index);

// The sync benchmark's default mailbox ("sizes"), message `index` of it: plain
// UTF-8 text, mostly 3 KB, some of 12 and 64 KB, one in twenty of 512 KB.
std::string sized_message(int index);

// Base64 of `bytes` in lines of 76 characters, each ended by CRLF.
std::string base64_lines(std::string_view bytes);
// Quoted-printable of `text` (CRLF line ends kept), soft breaks at 76.
std::string quoted_printable(std::string_view text);

}  // namespace brevant::bench
