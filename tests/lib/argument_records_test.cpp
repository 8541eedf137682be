// The argument records of every subsystem read through their command rows:
// unknown-key policies, defaults, positional forms, tagged unions and words.
#include <gtest/gtest.h>

#include <string>

#include "lib_test_support.hpp"

namespace {

using namespace sv;
using testing_support::Host;

// One table row: a command, the JSON arguments sent to it and the outcome wanted. args owns its
// text because many rows are glued together from fragments. The other members are bare pointers,
// so whatever they point to has to live until run_cases returns.
struct ArgCase {
  const char* command;
  std::string args;
  const char* key;     // the argument the refusal names
  const char* detail;  // nullptr: the arguments read and the body ran
};

// Sends the rows through one Host in order and compares each whole reply. With a null detail the
// body must have run and answered "ran"; key is then not looked at and only tells the reader which
// argument the row is about. Otherwise the refusal is rebuilt from key, command and detail, so a
// wrong argument name fails a row just as a wrong wording does. EXPECT lets the remaining rows run
// after a mismatch.
void run_cases(const std::vector<ArgCase>& cases) {
  Host host(testing_support::bodies_that_run());
  for (const auto& c : cases) {
    auto reply = host.call(c.command, c.args);
    if (!c.detail) {
      EXPECT_TRUE(reply.ok) << c.command << " " << c.args << ": " << reply.json;
      EXPECT_EQ(reply.json, R"("ran")") << c.command << " " << c.args;
    } else {
      EXPECT_FALSE(reply.ok) << c.command << " " << c.args;
      // The reply holds the refusal as a JSON string, so the expected text has to be quoted the
      // same way. This matters for details that contain quotes themselves, such as the one for
      // string "1".
      EXPECT_EQ(reply.json, testing_support::quoted(dispatch::invalid_args(c.key, c.command, c.detail)))
          << c.command << " " << c.args;
    }
  }
}

// A complete token for commands that want one beside the argument under test. Its three fields are
// all needed, as the rows with a null or left-out generation in the next test show.
const std::string kToken = R"({"runtimeEpoch":"e","expectedVaultId":"v","expectedContextGeneration":1})";

// Covers records that ignore unknown keys, and the difference between leaving a field out by name
// and by position. A registry may come as an array without its third element, but an observation
// array must have all four, even though the object form needs only byteLength. So [1,["a"]] is
// read as a registry while [5,null,null] is refused as an observation.
TEST(ArgumentRecords, VaultFoundation) {
  // Fragments such as this one have no opening brace and end in a comma; each row supplies the
  // brace and the remaining members.
  const std::string v = R"("vaultPath":"/v",)";
  const std::string hash = R"("authoritySessionId":"s","vaultRelativePath":"a.png","requestId":"r",)";
  run_cases({
      {"sanctum_registry_save", "{" + v + R"("registry":{"version":1,"sanctum_roots":[]}})", "registry", nullptr},
      {"sanctum_registry_save", "{" + v + R"("registry":[1,["a"]]})", "registry", nullptr},
      {"sanctum_registry_save", "{" + v + R"("registry":{"version":1,"sanctum_ids":[]}})", "registry",
       "missing field `sanctum_roots`"},
      {"sanctum_registry_save", "{" + v + R"("registry":[1]})", "registry",
       "invalid length 1, expected struct SanctumRegistry with 3 elements"},
      {"facet_sha256_file_cancellable", "{" + hash + R"("expectedObservation":{"byteLength":5,"x":1}})",
       "expectedObservation", nullptr},
      {"facet_sha256_file_cancellable", "{" + hash + R"("expectedObservation":{"byteLength":5,"modifiedNs":5}})",
       "expectedObservation", "invalid type: integer `5`, expected a string"},
      {"facet_sha256_file_cancellable", "{" + hash + R"("expectedObservation":{"byteLength":-1}})",
       "expectedObservation", "invalid value: integer `-1`, expected u64"},
      {"facet_sha256_file_cancellable", "{" + hash + R"("expectedObservation":[5,null,null]})",
       "expectedObservation", "invalid length 3, expected struct FacetFileObservation with 4 elements"},
      {"facet_sha256_file_cancellable", "{" + hash + R"("expectedObservation":null})", "expectedObservation",
       "invalid type: null, expected struct FacetFileObservation"},
      {"settings_privacy_index_status", R"({"token":{"runtimeEpoch":"e","expectedVaultId":"v","expectedContextGeneration":1,"extra":true}})",
       "token", nullptr},
      {"settings_privacy_index_status",
       R"({"token":{"runtimeEpoch":"e","expectedVaultId":"v","expectedContextGeneration":null}})", "token",
       "invalid type: null, expected u64"},
      {"settings_privacy_index_status", R"({"token":["e","v"]})", "token",
       "invalid length 2, expected struct EmbeddingMaintenanceAuthorityToken with 3 elements"},
      {"cfp_refresh_sanctum_roots", R"({"vaultPath":"/v","generation":1.0})", "generation",
       "invalid type: floating point `1.0`, expected u64"},
  });
}

// Reading checks shape and number range, not meaning: a sort of "nonsense", a limit of 10000 and a
// negative confidence_min all reach the body. The rows also separate fields that may be left out
// from fields that may be null. chunk_page accepts null, whereas chunk_seq can be absent but is
// refused when it is null.
TEST(ArgumentRecords, CrystalQueryAndEmbeddings) {
  // Exactly the eight members a record needs, without braces so that rows can append more.
  // Appending a name already present, as the vector and token_count rows do, is not refused as a
  // duplicate; the later value is the one judged. The token_count of -1 shows that this field is
  // signed.
  const std::string rec8 =
      R"("file_path":"/v/a.md","content_hash":"h","vector":[1,-2,0.5],"model_id":"m","vault_namespace":"master","embedded_at":"t","token_count":-1,"media_type":"text")";
  // The same members without the vector, since in a chunked upsert each chunk brings its own. This
  // one is a closed object and is used whole.
  const std::string base8 =
      R"({"file_path":"/v/a.md","content_hash":"h","model_id":"m","vault_namespace":"master","embedded_at":"t","token_count":3,"media_type":"text"})";
  // The limits are hit exactly. 4294967296 is 2^32, one more than a u32 holds, so chunk_page
  // refuses it while the wider chunk_frame takes it; 9223372036854775808 is 2^63, one past the
  // largest i64. By position a VectorRecord needs a ninth element: eight are refused, though the
  // same eight suffice by name, and adding a null makes the array pass. The later positions may
  // then be left off. The key chunkPage is simply unknown and ignored, so its string value does no
  // harm.
  run_cases({
      {"crystal_index_query", R"({"q":{}})", "q", nullptr},
      {"crystal_index_query", R"({"q":{"limit":10000,"sort":"nonsense","other":1}})", "q", nullptr},
      {"crystal_index_query", R"({"q":{"limit":-1}})", "q", "invalid value: integer `-1`, expected u32"},
      {"crystal_index_query", R"({"q":{"confidence_min":-0.5,"status":[]}})", "q", nullptr},
      {"crystal_index_query", R"({"q":[]})", "q", "invalid length 0, expected struct CrystalQuery with 10 elements"},
      {"embedding_upsert", "{\"record\":{" + rec8 + "}}", "record", nullptr},
      {"embedding_upsert", "{\"record\":{" + rec8 + R"(,"chunk_seq":null}})", "record",
       "invalid type: null, expected i64"},
      {"embedding_upsert", "{\"record\":{" + rec8 + R"(,"chunk_page":null,"chunkPage":"x"}})", "record", nullptr},
      {"embedding_upsert", "{\"record\":{" + rec8 + R"(,"chunk_page":4294967296}})", "record",
       "invalid value: integer `4294967296`, expected u32"},
      {"embedding_upsert", "{\"record\":{" + rec8 + R"(,"chunk_frame":4294967296}})", "record", nullptr},
      {"embedding_upsert", "{\"record\":{" + rec8 + R"(,"chunk_start_ms":-1}})", "record",
       "invalid value: integer `-1`, expected u64"},
      {"embedding_upsert", "{\"record\":{" + rec8 + R"(,"token_count":9223372036854775808}})", "record",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"embedding_upsert", "{\"record\":{" + rec8 + R"(,"vector":[1,"1"]}})", "record",
       "invalid type: string \"1\", expected f32"},
      {"embedding_upsert", R"({"record":["p","h",[1],"m","master","t",1,"text"]})", "record",
       "invalid length 8, expected struct VectorRecord with 14 elements"},
      {"embedding_upsert", R"({"record":["p","h",[1],"m","master","t",1,"text",null]})", "record", nullptr},
      {"embedding_upsert", R"({"record":null})", "record", "invalid type: null, expected struct VectorRecord"},
      {"embedding_upsert_chunked", "{\"base\":" + base8 + R"(,"chunks":[]})", "chunks", nullptr},
      {"embedding_upsert_chunked", "{\"base\":" + base8 + R"(,"chunks":[[[0.1]],{"vector":[1],"chunk_page":2}]})",
       "chunks", nullptr},
      {"embedding_upsert_chunked", "{\"base\":" + base8 + R"(,"chunks":[{"chunk_page":1}]})", "chunks",
       "missing field `vector`"},
      {"embedding_upsert_chunked", "{\"base\":" + base8 + R"(,"chunks":[5]})", "chunks",
       "invalid type: integer `5`, expected struct ChunkVector"},
      {"embedding_upsert_chunked", "{\"base\":" + base8 + R"(,"chunks":null})", "chunks",
       "invalid type: null, expected a sequence"},
      {"embedding_upsert_chunked", R"({"base":["p","h","m","master","t",1,"text"],"chunks":[]})", "base",
       "invalid length 7, expected struct ChunkedUpsertBase with 8 elements"},
      {"embedding_search", R"({"queryVector":[],"topK":5,"perModality":null})", "perModality", nullptr},
      {"embedding_search", R"({"queryVector":[],"topK":5,"perModality":[{"media_type":"image","top_k":3},["audio",2]]})",
       "perModality", nullptr},
      {"embedding_search", R"({"queryVector":[],"topK":5,"perModality":[{"media_type":"image"}]})", "perModality",
       "missing field `top_k`"},
      {"embedding_search", R"({"queryVector":[],"topK":5,"perModality":[{"media_type":"image","top_k":-1}]})",
       "perModality", "invalid value: integer `-1`, expected usize"},
      {"embedding_check_skip_stat", R"({"filePath":"p","fileSize":1,"fileMtimeMs":12.5})", "fileMtimeMs",
       "invalid type: floating point `12.5`, expected i64"},
      {"settings_embedding_maintenance_upsert", "{\"token\":" + kToken + ",\"record\":{" + rec8 + "}}", "record",
       nullptr},
  });
}

// These request records refuse unknown keys, unlike the ones in the tests above, and the refusal
// lists the accepted names in declared order. Names are case-sensitive, so Directory is not
// directory. Words such as operation are only read as strings at this stage: "CREATE" reaches the
// body just as "create_new" does.
TEST(ArgumentRecords, VaultCapabilityRequests) {
  // Closes the outer object after the request, so every row built with it opens a brace of its
  // own.
  const std::string tail = R"(,"vaultPath":"/v"})";
  // The smallest context, enough for writes, patches and copies. A move refuses it because the
  // path operations want the reference check fields as well.
  const std::string ctx = R"({"namespace":"master"})";
  // The context for moves and renames. It is also sent to a copy, whose context knows only
  // namespace. That refusal names known_reference_count although reference_check_complete stands
  // earlier in the text, which fits keys being taken in alphabetical order, not in written order.
  const std::string path_ctx =
      R"({"namespace":"master","reference_check_complete":true,"known_reference_count":0,"leave_unchanged_authorized":false})";
  // The rows fix which fault wins when a request has several. Faults met while going through the
  // keys come before the check for absent fields, so an unknown aaa is reported even though
  // content is absent too. Among the keys present, the first fault ends the reading: a content of
  // 5 is reported and zzz never is. Absent fields are reported in declared order, so a copy with
  // only destination_parent names source_path, not conflict_policy. Arrays fail both ways: three
  // elements are too few for a write, and six are refused as too many.
  run_cases({
      {"vault_list_for_ai", "{\"request\":{}" + tail, "request", nullptr},
      {"vault_list_for_ai", "{\"request\":[]" + tail, "request", nullptr},
      {"vault_list_for_ai", "{\"request\":[\"notes\"]" + tail, "request", nullptr},
      {"vault_list_for_ai", "{\"request\":{\"cursor\":null}" + tail, "request", nullptr},
      {"vault_list_for_ai", "{\"request\":{\"depth\":300}" + tail, "request",
       "invalid value: integer `300`, expected u8"},
      {"vault_list_for_ai", "{\"request\":{\"depth\":null}" + tail, "request", "invalid type: null, expected u8"},
      {"vault_list_for_ai", "{\"request\":{\"extensions\":\"md\"}" + tail, "request",
       "invalid type: string \"md\", expected a sequence"},
      {"vault_list_for_ai", "{\"request\":{\"Directory\":\".\"}" + tail, "request",
       "unknown field `Directory`, expected one of `directory`, `depth`, `include`, `extensions`, `sort`, `limit`, "
       "`cursor`"},
      {"vault_read_for_ai", "{\"request\":{\"path\":\"a.md\",\"max_lines\":-1}" + tail, "request",
       "invalid value: integer `-1`, expected usize"},
      {"vault_read_for_ai", "{\"request\":{\"path\":\"a.md\",\"max_bytes\":1.5}" + tail, "request",
       "invalid type: floating point `1.5`, expected usize"},
      {"vault_read_for_ai", "{\"request\":{\"path\":\"a.md\",\"x\":1}" + tail, "request",
       "unknown field `x`, expected one of `path`, `line_start`, `max_lines`, `max_bytes`"},
      {"vault_ref_inspect_for_ui", "{\"request\":[\"a.md\",false]" + tail, "request", nullptr},
      {"vault_resolve_markdown_name_for_ui", "{\"request\":[\"n\",\"fail\"]" + tail, "request",
       "invalid length 2, expected struct VaultMarkdownNameRequest with 3 elements"},
      {"vault_write_for_ai",
       "{\"request\":{\"path\":\"a.md\",\"content\":\"x\",\"operation\":\"CREATE\",\"expected_revision\":null,"
       "\"vault_context\":" + ctx + "}" + tail,
       "request", nullptr},
      {"vault_write_for_ai", "{\"request\":[\"a.md\",\"x\",\"create_new\",null,[\"master\"]]" + tail, "request",
       nullptr},
      {"vault_write_for_ai", "{\"request\":{\"path\":\"a.md\"}" + tail, "request", "missing field `content`"},
      {"vault_write_for_ai", "{\"request\":{\"path\":\"a.md\",\"content\":\"x\",\"operation\":\"create_new\","
                             "\"vault_context\":" + ctx + ",\"zzz\":1}" + tail,
       "request",
       "unknown field `zzz`, expected one of `path`, `content`, `operation`, `expected_revision`, `vault_context`"},
      {"vault_write_for_ai", "{\"request\":{\"content\":5,\"zzz\":1}" + tail, "request",
       "invalid type: integer `5`, expected a string"},
      {"vault_write_for_ai", "{\"request\":{\"path\":\"a.md\",\"aaa\":1}" + tail, "request",
       "unknown field `aaa`, expected one of `path`, `content`, `operation`, `expected_revision`, `vault_context`"},
      {"vault_write_for_ai",
       "{\"request\":{\"path\":\"a.md\",\"content\":\"x\",\"operation\":\"create_new\",\"vault_context\":\"master\"}" +
           tail,
       "request", "invalid type: string \"master\", expected struct VaultWriteContext"},
      {"vault_write_for_ai", "{\"request\":[\"a.md\",\"x\",\"create_new\"]" + tail, "request",
       "invalid length 3, expected struct VaultWriteRequest with 5 elements"},
      {"vault_write_for_ai", "{\"request\":[\"a.md\",\"x\",\"create_new\",null," + ctx + ",1]" + tail, "request",
       "invalid length 6, expected fewer elements in array"},
      {"vault_patch_for_ai",
       "{\"request\":{\"path\":\"a.md\",\"hunks\":[],\"expected_revision\":null,\"vault_context\":" + ctx + "}" + tail,
       "request", "invalid type: null, expected a string"},
      {"vault_patch_for_ai",
       "{\"request\":{\"path\":\"a.md\",\"hunks\":[{\"old_text\":\"a\",\"new_text\":\"b\",\"expected_occurrences\":1,"
       "\"x\":0}],\"expected_revision\":\"r\",\"vault_context\":" + ctx + "}" + tail,
       "request", "unknown field `x`, expected one of `old_text`, `new_text`, `expected_occurrences`"},
      {"vault_patch_for_ai",
       "{\"request\":{\"path\":\"a.md\",\"hunks\":[\"a\"],\"expected_revision\":\"r\",\"vault_context\":" + ctx + "}" +
           tail,
       "request", "invalid type: string \"a\", expected struct VaultPatchHunk"},
      {"vault_patch_for_ai",
       "{\"request\":{\"path\":\"a.md\",\"hunks\":[[\"a\",\"b\",1.0]],\"expected_revision\":\"r\",\"vault_context\":" +
           ctx + "}" + tail,
       "request", "invalid type: floating point `1.0`, expected usize"},
      {"vault_move_for_ai",
       "{\"request\":{\"source_path\":\"a\",\"destination_parent\":\"b\",\"expected_source_revision\":\"e\","
       "\"expected_destination_revision\":\"t\",\"conflict_policy\":\"fail\",\"reference_policy\":\"x\","
       "\"vault_context\":" + ctx + "}" + tail,
       "request", "missing field `reference_check_complete`"},
      {"vault_rename_for_ai",
       "{\"request\":{\"path\":\"a\",\"new_name\":\"b\",\"expected_source_revision\":\"e\",\"reference_policy\":\"x\","
       "\"vault_context\":" + path_ctx + "}" + tail,
       "request", nullptr},
      {"vault_copy_for_ai",
       "{\"request\":{\"source_path\":\"a\",\"destination_parent\":\"b\",\"expected_source_revision\":\"e\","
       "\"expected_destination_revision\":\"t\",\"conflict_policy\":\"fail\",\"vault_context\":" + path_ctx + "}" +
           tail,
       "request", "unknown field `known_reference_count`, expected `namespace`"},
      {"vault_copy_for_ai", "{\"request\":{\"destination_parent\":\"b\"}" + tail, "request",
       "missing field `source_path`"},
      {"vault_create_folder_for_ai", "{\"request\":[\"p\",\"n\",\"\",[\"sanctum\"]]" + tail, "request", nullptr},
  });
}

// The two recall commands differ in strictness: cfp_recall ignores extra request keys, while
// cfp_recall_for_ai refuses them and lists only four fields. The audio rows cover a tagged union,
// where the kind member selects which other members are valid. The last rows cover byte arrays and
// a word with a fixed set of values.
TEST(ArgumentRecords, RecallAudioAndSpeechModels) {
  // Follows a closed request object, supplies the remaining arguments and ends the outer object.
  // Rows that test one of these arguments spell everything out instead, because the tail already
  // holds valid values.
  const std::string recall_tail = R"(,"queryVector":[0.5],"vaultPath":"/v","timeoutSecs":5})";
  // The members of a PCM source without kind, so that rows can put the tag last and show that its
  // place does not matter. AAAA decodes to three bytes, matching byte_length. Three bytes are not
  // a whole number of 16-bit samples, yet the record is read, so that check is no part of reading.
  const std::string pcm =
      R"("audio_base64":"AAAA","encoding":"pcm_s16le","sample_rate_hz":44100,"channels":1,"sample_width_bits":16,"byte_length":3)";
  // Completes the request after the source and then the outer object. The row with a null
  // display_title and the one with the extra region key write this part themselves, since they
  // need a different value in it.
  const std::string audio_rest =
      R"(,"display_title":"t","conflict_policy":"overwrite","vault_context":{"namespace":"sanctum","sovereignty_scope":"public"}},"vaultPath":"/v"})";
  // The tag is settled before anything else in a source: with format 5 and byte_length -1 but no
  // kind, only the absent kind is reported. A kind of the wrong type, an unknown kind and an array
  // in place of the object each get their own text. Once kind is known, unknown members are
  // refused against that variant's list, which leaves out kind itself. Lists of names vary with
  // length: two are joined by "or", more begin with "one of". Bytes must be whole numbers from 0
  // to 255, so 256 fails by value and 1.0 by type.
  run_cases({
      {"cfp_recall", R"({"request":{"protocol_version":"cfp/0.1","query":"q","profiles":["p"],"extra":1})" + recall_tail,
       "request", nullptr},
      {"cfp_recall", R"({"request":{"protocol_version":"cfp/0.1","query":"q","profiles":["p"],"limit":null,"query_context":"anything"})" + recall_tail,
       "request", nullptr},
      {"cfp_recall", R"({"request":{"protocol_version":"cfp/0.1","query":"q","profiles":["p"],"limit":4294967296})" + recall_tail,
       "request", "invalid value: integer `4294967296`, expected u32"},
      {"cfp_recall", R"({"request":{"query":"q"})" + recall_tail, "request", "missing field `protocol_version`"},
      {"cfp_recall", R"({"request":["cfp/0.1","q",["p"]])" + recall_tail, "request",
       "invalid length 3, expected struct RecallRequest with 6 elements"},
      {"cfp_recall", R"({"request":{"protocol_version":"cfp/0.1","query":"q","profiles":["p"]},"queryVector":null,"vaultPath":"/v","timeoutSecs":5})",
       "queryVector", "invalid type: null, expected a sequence"},
      {"cfp_recall", R"({"request":{"protocol_version":"cfp/0.1","query":"q","profiles":["p"]},"queryVector":[],"vaultPath":"/v","timeoutSecs":2.5})",
       "timeoutSecs", "invalid type: floating point `2.5`, expected u64"},
      {"cfp_recall_for_ai",
       R"({"request":{"protocol_version":"cfp/0.1","query":"q","profiles":["p"],"vault_scope":[]},"hostQueryContext":null)" + recall_tail,
       "request", "unknown field `vault_scope`, expected one of `protocol_version`, `query`, `profiles`, `limit`"},
      {"cfp_recall_for_ai",
       R"({"request":{"protocol_version":"cfp/0.1","query":"q","profiles":["p"]},"hostQueryContext":null)" + recall_tail,
       "hostQueryContext", nullptr},
      {"vault_save_audio_for_ai", "{\"request\":{\"source\":{" + pcm + ",\"kind\":\"pcm_audio\"}" + audio_rest,
       "request", nullptr},
      {"vault_save_audio_for_ai",
       R"({"request":{"source":{"kind":"encoded_audio","audio_base64":"AA==","format":"ogg","mime_type":"audio/ogg","byte_length":1})" + audio_rest,
       "request", nullptr},
      {"vault_save_audio_for_ai", R"({"request":{"source":{"kind":"opus_audio"})" + audio_rest, "request",
       "unknown variant `opus_audio`, expected `encoded_audio` or `pcm_audio`"},
      {"vault_save_audio_for_ai", R"({"request":{"source":{"format":5,"byte_length":-1})" + audio_rest, "request",
       "missing field `kind`"},
      {"vault_save_audio_for_ai", R"({"request":{"source":{"kind":1})" + audio_rest, "request",
       "invalid type: integer `1`, expected variant identifier"},
      {"vault_save_audio_for_ai", R"({"request":{"source":["pcm_audio"])" + audio_rest, "request",
       "invalid type: sequence, expected internally tagged enum SaveAudioSource"},
      {"vault_save_audio_for_ai",
       R"({"request":{"source":{"kind":"encoded_audio","audio_base64":"AA==","format":"mp3","mime_type":"audio/mpeg","byte_length":1,"duration_ms":3})" + audio_rest,
       "request",
       "unknown field `duration_ms`, expected one of `audio_base64`, `format`, `mime_type`, `byte_length`"},
      {"vault_save_audio_for_ai", "{\"request\":{\"source\":{" + pcm + R"(,"kind":"pcm_audio","sample_rate_hz":44100.0})" + audio_rest,
       "request", "invalid type: floating point `44100.0`, expected u32"},
      {"vault_save_audio_for_ai", "{\"request\":{\"source\":{" + pcm + R"(,"kind":"pcm_audio","channels":65536})" + audio_rest,
       "request", "invalid value: integer `65536`, expected u16"},
      {"vault_save_audio_for_ai",
       "{\"request\":{\"source\":{" + pcm +
           R"(,"kind":"pcm_audio"},"display_title":null,"conflict_policy":"fail","vault_context":["master","public"]},"vaultPath":"/v"})",
       "request", "invalid type: null, expected a string"},
      {"vault_save_audio_for_ai",
       "{\"request\":{\"source\":{" + pcm +
           R"(,"kind":"pcm_audio"},"display_title":"t","conflict_policy":"fail","vault_context":{"namespace":"master","sovereignty_scope":"public","region":"x"}},"vaultPath":"/v"})",
       "request", "unknown field `region`, expected `namespace` or `sovereignty_scope`"},
      {"audio_write_to_vault", R"({"vaultPath":"/v","filename":"a.wav","audioBytes":[0,255]})", "audioBytes",
       nullptr},
      {"audio_write_to_vault", R"({"vaultPath":"/v","filename":"a.wav","audioBytes":[256]})", "audioBytes",
       "invalid value: integer `256`, expected u8"},
      {"audio_write_to_vault", R"({"vaultPath":"/v","filename":"a.wav","audioBytes":[1.0]})", "audioBytes",
       "invalid type: floating point `1.0`, expected u8"},
      {"asr_spike_transcribe", R"({"audioPath":"a","modelsDir":"m","tier":"small"})", "tier", nullptr},
      {"asr_spike_transcribe", R"({"audioPath":"a","modelsDir":"m","tier":"large_v3_turbo"})", "tier", nullptr},
      {"asr_spike_transcribe", R"({"audioPath":"a","modelsDir":"m","tier":"medium"})", "tier",
       "unknown variant `medium`, expected `large_v3_turbo` or `small`"},
  });
}

// The same idea appears under several commands with different rules, and the rows hold those
// apart. Checkpoint operations are upsert or observe, delta operations are upsert or tombstone, so
// each command refuses a word that the other accepts. An expectedObservation may be absent or null
// for facet_media_hash, but the thumbnail command refuses null.
TEST(ArgumentRecords, CatalogAndMedia) {
  // A catalog entry with every observation key written out. The nulls are needed: in this record
  // modifiedNs may be null but not left out, as the row without it shows, whereas the observations
  // sent to the media commands need only byteLength.
  const std::string entry =
      R"({"key":"k","location":"a.png","observation":{"byteLength":1,"modifiedNs":null,"fileIdentity":null,"changeToken":null},"verifiedFingerprint":"f","assetId":"a","verifiedByteLength":1,"verifiedAt":"t","hashVersion":"sha256-v1"})";
  // Opens no brace and ends in a comma, ready for access or operations to follow.
  const std::string open = R"("vaultAuthoritySessionId":"s","runtimeEpoch":"e",)";
  // Holds the opening brace itself, unlike the fragment above, so rows add only the observation,
  // the pixel size where it applies and the closing brace.
  const std::string media =
      R"({"authoritySessionId":"s","runtimeEpoch":"e","assetId":"a","vaultRelativePath":"a.png","verifiedFingerprint":"f","mimeType":"image/png","requestId":"r",)";
  // The upsert and tombstone rows with kind in last place show that the tag is found wherever it
  // stands. Unknown members in a tombstone are ignored, and so is x in a media observation, which
  // is why that row gets as far as the pixel size and fails there on 2^32. A media observation by
  // position needs exactly four elements: three are reported against the struct's size, five as
  // too many, and four with a null in the middle are read.
  run_cases({
      {"facet_catalog_index_open", "{" + open + R"("access":"reader"})", "access", nullptr},
      {"facet_catalog_index_open", "{" + open + R"("access":"owner"})", "access",
       "unknown variant `owner`, expected `writer` or `reader`"},
      {"facet_catalog_index_checkpoint", R"({"sessionId":"s","operations":[{"entry":)" + entry + R"(,"kind":"upsert"},{"kind":"observe","key":"k"}]})",
       "operations", nullptr},
      {"facet_catalog_index_checkpoint", R"({"sessionId":"s","operations":[{"kind":"observe"}]})", "operations",
       "missing field `key`"},
      {"facet_catalog_index_checkpoint", R"({"sessionId":"s","operations":[{"kind":"tombstone","key":"k"}]})",
       "operations", "unknown variant `tombstone`, expected `upsert` or `observe`"},
      {"facet_catalog_index_checkpoint", R"({"sessionId":"s","operations":["upsert"]})", "operations",
       "invalid type: string \"upsert\", expected internally tagged enum CheckpointOperation"},
      {"facet_catalog_index_commit_delta", "{" + open + R"("operations":[{"key":"k","extra":1,"kind":"tombstone"}]})",
       "operations", nullptr},
      {"facet_catalog_index_commit_delta", "{" + open + R"("operations":[{"kind":"delete","key":"k"}]})",
       "operations", "unknown variant `delete`, expected `upsert` or `tombstone`"},
      {"facet_catalog_index_commit_delta",
       "{" + open + R"("operations":[{"kind":"upsert","entry":{"key":"k","location":"a.png","observation":{"byteLength":1,"fileIdentity":null,"changeToken":null},"verifiedFingerprint":"f","assetId":"a","verifiedByteLength":1,"verifiedAt":"t","hashVersion":"h"}}]})",
       "operations", "missing field `modifiedNs`"},
      {"facet_catalog_index_commit_delta",
       "{" + open + R"("operations":[{"kind":"upsert","entry":{"key":"k","location":"a.png","observation":{"byteLength":1,"modifiedNs":null,"fileIdentity":null,"changeToken":null},"verifiedFingerprint":"f","assetId":"a","verifiedByteLength":-1,"verifiedAt":"t","hashVersion":"h"}}]})",
       "operations", "invalid value: integer `-1`, expected u64"},
      {"facet_catalog_index_collect_garbage", R"({"sessionId":"s","maxGenerations":-1})", "maxGenerations",
       "invalid value: integer `-1`, expected u64"},
      {"facet_catalog_index_collect_garbage", R"({"sessionId":"s","maxGenerations":1.5})", "maxGenerations",
       "invalid type: floating point `1.5`, expected u64"},
      {"facet_media_hash", R"({"authoritySessionId":"s","vaultRelativePath":"a.png","requestId":"r"})",
       "expectedObservation", nullptr},
      {"facet_media_hash", R"({"authoritySessionId":"s","vaultRelativePath":"a.png","requestId":"r","expectedObservation":null})",
       "expectedObservation", nullptr},
      {"facet_media_hash", R"({"authoritySessionId":"s","vaultRelativePath":"a.png","requestId":"r","expectedObservation":{"modifiedNs":"1"}})",
       "expectedObservation", "missing field `byteLength`"},
      {"facet_media_thumbnail", media + R"("expectedObservation":null,"targetPhysicalPixels":256})",
       "expectedObservation", "invalid type: null, expected struct FacetMediaObservation"},
      {"facet_media_thumbnail", media + R"("expectedObservation":{"byteLength":"5"},"targetPhysicalPixels":256})",
       "expectedObservation", "invalid type: string \"5\", expected u64"},
      {"facet_media_thumbnail", media + R"("expectedObservation":[5,null,null],"targetPhysicalPixels":256})",
       "expectedObservation", "invalid length 3, expected struct FacetMediaObservation with 4 elements"},
      {"facet_media_thumbnail", media + R"("expectedObservation":[5,null,null,null,null],"targetPhysicalPixels":256})",
       "expectedObservation", "invalid length 5, expected fewer elements in array"},
      {"facet_media_thumbnail", media + R"("expectedObservation":{"byteLength":5,"x":1},"targetPhysicalPixels":4294967296})",
       "targetPhysicalPixels", "invalid value: integer `4294967296`, expected u32"},
      {"facet_media_viewer_video_acquire", media + R"("expectedObservation":[5,"1",null,"c"]})",
       "expectedObservation", nullptr},
  });
}

// Nested records keep their own policies: the envelope and its receipts refuse unknown keys, while
// a member expectation ignores them. However deep the fault lies, the refusal names the outer
// argument, so a bad field inside a receipt's result is still reported under envelope.
TEST(ArgumentRecords, MaintenanceEnvelopeAndMemberExpectations) {
  // The thirteen members a receipt needs, without braces so that rows can append to them. The
  // receipt knows seventeen names; the other four, expectedVaultId, retryOf, progress and result,
  // may be left out.
  const std::string receipt =
      R"("operationId":"o","runtimeEpoch":"r","contextGeneration":1,"scope":"vault","settingId":"a.b","targetKind":"t","commandSemanticKey":"c","status":"done","cancelPolicy":"critical","createdSequence":1,"updatedSequence":1,"createdAtMs":1,"updatedAtMs":2)";
  // Wraps receipt text in an otherwise valid call. The parameter is the inside of the JSON array,
  // so an empty string gives an envelope with no receipts, and each receipt has to bring its own
  // braces.
  auto envelope = [](const std::string& receipts) {
    return R"({"runtimeEpoch":"e","baseRevision":0,"envelope":{"schema":"s","schemaVersion":1,"installationAuthorityId":"i","revision":1,"nextSequence":2,"receipts":[)" +
           receipts + "]}}";
  };
  // All seventeen names in the order the refusal prints them. Adding, renaming or moving a receipt
  // field changes this text.
  const char* receipt_keys =
      "one of `operationId`, `runtimeEpoch`, `contextGeneration`, `scope`, `expectedVaultId`, `settingId`, "
      "`targetKind`, `commandSemanticKey`, `status`, `cancelPolicy`, `createdSequence`, `updatedSequence`, "
      "`createdAtMs`, `updatedAtMs`, `retryOf`, `progress`, `result`";
  // A named string because the table row keeps only its c_str() pointer. A temporary would be gone
  // before run_cases compares the text.
  const std::string receipt_unknown = std::string("unknown field `OperationId`, expected ") + receipt_keys;
  // Reading does not compare fields with each other: completedUnits at 18446744073709551615, the
  // largest u64, passes beside a totalUnits of 1. The second contextGeneration replaces the valid
  // one from the fragment and fails as 1.0. An empty progress names phaseCode, the first of its
  // absent fields. The baseRevision row has no envelope at all, yet the refusal is about 1.5, so
  // that argument is judged first. An expectation may omit expected_byte_length by name, but as an
  // array it needs the third element, so ["a","h"] is refused and ["b","h",null] is read.
  run_cases({
      {"settings_maintenance_commit_receipts", envelope(""), "envelope", nullptr},
      {"settings_maintenance_commit_receipts", envelope("{" + receipt + R"(,"progress":null})"), "envelope", nullptr},
      {"settings_maintenance_commit_receipts",
       envelope("{" + receipt + R"(,"progress":{"phaseCode":"p","completedUnits":18446744073709551615,"totalUnits":1},"result":["ok",false,true]})"),
       "envelope", nullptr},
      {"settings_maintenance_commit_receipts", envelope("{" + receipt + R"(,"OperationId":"x"})"), "envelope",
       receipt_unknown.c_str()},
      {"settings_maintenance_commit_receipts", envelope("{" + receipt + R"(,"progress":{}})"), "envelope",
       "missing field `phaseCode`"},
      {"settings_maintenance_commit_receipts",
       envelope(R"({"operationId":"o","contextGeneration":1,"scope":"vault","settingId":"a","targetKind":"t","commandSemanticKey":"c","cancelPolicy":"c","createdSequence":1,"updatedSequence":1,"createdAtMs":1,"updatedAtMs":1})"),
       "envelope", "missing field `runtimeEpoch`"},
      {"settings_maintenance_commit_receipts", envelope("{" + receipt + R"(,"contextGeneration":1.0})"), "envelope",
       "invalid type: floating point `1.0`, expected u64"},
      {"settings_maintenance_commit_receipts", envelope("{" + receipt + R"(,"result":{"code":"c","retryable":"true","reconciled":false}})"),
       "envelope", "invalid type: string \"true\", expected a boolean"},
      {"settings_maintenance_commit_receipts",
       R"({"runtimeEpoch":"e","baseRevision":0,"envelope":{"schema":"s","schemaVersion":4294967296,"installationAuthorityId":"i","revision":1,"nextSequence":2,"receipts":[]}})",
       "envelope", "invalid value: integer `4294967296`, expected u32"},
      {"settings_maintenance_commit_receipts",
       R"({"runtimeEpoch":"e","baseRevision":0,"envelope":["s",1,"i",1,2]})", "envelope",
       "invalid length 5, expected struct MaintenanceReceiptEnvelope with 6 elements"},
      {"settings_maintenance_commit_receipts",
       R"({"runtimeEpoch":"e","baseRevision":0,"envelope":{"schema":"s","schemaVersion":1,"installationAuthorityId":"i","revision":1,"nextSequence":2,"receipts":[],"extra":0}})",
       "envelope",
       "unknown field `extra`, expected one of `schema`, `schemaVersion`, `installationAuthorityId`, `revision`, "
       "`nextSequence`, `receipts`"},
      {"settings_maintenance_commit_receipts", R"({"runtimeEpoch":"e","baseRevision":1.5})", "baseRevision",
       "invalid type: floating point `1.5`, expected u64"},
      {"project_member_resolve_hashes",
       R"({"vaultPath":"/v","expectations":[{"key":"a","content_hash":"h","extra":1},["b","h",null]],"requestId":"r"})",
       "expectations", nullptr},
      {"project_member_resolve_hashes",
       R"({"vaultPath":"/v","expectations":[{"key":"a","content_hash":"h","expected_byte_length":-1}],"requestId":"r"})",
       "expectations", "invalid value: integer `-1`, expected u64"},
      {"project_member_resolve_hashes",
       R"({"vaultPath":"/v","expectations":[{"key":"a","content_hash":"h","expected_byte_length":12.5}],"requestId":"r"})",
       "expectations", "invalid type: floating point `12.5`, expected u64"},
      {"project_member_resolve_hashes", R"({"vaultPath":"/v","expectations":[{"key":"a"}],"requestId":"r"})",
       "expectations", "missing field `content_hash`"},
      {"project_member_resolve_hashes", R"({"vaultPath":"/v","expectations":{"key":"a"},"requestId":"r"})",
       "expectations", "invalid type: map, expected a sequence"},
      {"project_member_resolve_hashes", R"({"vaultPath":"/v","expectations":[["a","h"]],"requestId":"r"})",
       "expectations", "invalid length 2, expected struct ProjectMemberHashExpectation with 3 elements"},
  });
}

}  // namespace
