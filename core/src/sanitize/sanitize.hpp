// Sanitising texts that may leave the machine: tool-failure records and learned memories.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvik::sanitize {

// What sanitize_text replaces by placeholders. Built once per record (or per
// memory) from the context of the call that produced the text.
struct RedactionRoots {
    // Replaced by "<PROJECT>" unless empty or ".".
    std::string project_root;
    // This process's HOME, replaced by "<HOME>" unless empty or ".".
    std::optional<std::string> home;
    // Replaced by "<ENV_VALUE>" after the folders: values longer than 3 bytes, longest first.
    std::vector<std::string> env_values;
    // Replaced by "<ENV_VALUE>" before anything else, so no other step can
    // split one, together with the rest of the token (letters, digits, '-',
    // '_') that holds one: values longer than 3 bytes, longest first.
    std::vector<std::string> secrets;

    // project_root from `cwd` (invalid UTF-8 becomes U+FFFD); env_values from
    // the values of `env` (the call's environment map); secrets from the
    // service secrets in this process's environment (DEEPSEEK_API_KEY,
    // ORVIK_API_KEY, GITHUB_TOKEN) and from `secrets` (such as the configured
    // API key); home from HOME.
    static RedactionRoots for_context(const std::filesystem::path& cwd, const std::map<std::string, std::string>& env,
                                      const std::vector<std::string>& secrets = {});
};

// The text with private parts replaced by placeholders, as one line: first
// the secrets ("<ENV_VALUE>" for the known ones, "<SECRET>" for private key
// blocks and everything sanitize_secret_word masks, found while the text
// still has its lines), then the project root, the home folder, "/tmp" and
// the environment values; then the text is cut into words at Unicode white
// space and joined again with single spaces, each word passed through the URL
// and e-mail word sanitisers. The result holds no line breaks or runs of
// white space. Cannot fail.
std::string sanitize_text(std::string_view text, const RedactionRoots& roots);

// The service secrets of this process's environment (DEEPSEEK_API_KEY,
// ORVIK_API_KEY, GITHUB_TOKEN), the keys told by add_process_secret and
// `extra`, the way RedactionRoots::secrets holds them: longer than 3 bytes,
// longest first, no repeats.
std::vector<std::string> known_secrets(const std::vector<std::string>& extra = {});

// A key this process uses (the --api-key value, the provider's key): masked by
// every later known_secrets, so an error body echoing it never shows it.
void add_process_secret(std::string_view secret);

// The one door for the keys orvik reads from its configuration and command
// line: `value` becomes a process secret (masked by every later
// known_secrets and mask_configured_keys) when it has no `name` (the API key
// itself), when `name` is a service secret's variable (DEEPSEEK_API_KEY,
// ORVIK_API_KEY, GITHUB_TOKEN), or when the secret-name rule calls `name`
// secret and the value has 8 characters or more. A value that starts with an
// authorization scheme ("Bearer X") registers its credentials X as well, under
// the same rule. True when it was registered.
bool register_secret(std::string_view value, std::string_view name = {});
// register_secret for each (name, value) of an environment or header map: the
// values it registered, in name order.
std::vector<std::string> register_secrets(const std::map<std::string, std::string>& entries);
// The same for the string members of a JSON object (a server entry's env or
// headers); anything but an object registers nothing.
void register_secrets(const nlohmann::json& members);

// The one mask every line orvik composes itself passes (the console's
// failure line, serve's errors and failure events, diagnostics messages):
// each key known_secrets() gives, with the token holding it, becomes
// "<ENV_VALUE>"; nothing else changes. Cannot fail.
std::string mask_configured_keys(std::string_view line);

// Only the secret steps of sanitize_text, for text that is kept to be read
// again (learned memories): `secrets` (as known_secrets gives them) and the
// tokens holding them become "<ENV_VALUE>", private key blocks and every other
// secret "<SECRET>", URL queries and e-mail words go as there; line breaks and
// spacing stay as they were. Folders, "/tmp" and environment values are not
// secrets and stay too. Cannot fail.
std::string redact_secrets(std::string_view text, const std::vector<std::string>& secrets);

// Whether redacting `original` into `redacted` put a "<SECRET>" or an
// "<ENV_VALUE>" in it (the URL and e-mail placeholders do not count): such a
// text is not learned at all.
bool masked_a_secret(std::string_view original, std::string_view redacted);

// The first `limit` characters (Unicode scalar values) followed by
// "<truncated>" when the text is longer; else the text unchanged. Cut only
// sanitised text, so the cut never leaves part of a path or a secret behind.
std::string truncate_with_marker(std::string_view text, std::size_t limit);

// One word (no white space) to its replacement: an http(s) URL anywhere in
// the word (any letter case) loses its query and everything after it to
// "<QUERY>".
std::string sanitize_url_query_word(std::string_view word);
// "<EMAIL>" when the word holds both '@' and '.'; else the word unchanged.
std::string sanitize_email_word(std::string_view word);
// The secrets of a text (one word or many lines) become "<SECRET>", keeping
// the punctuation and names around them. The text is judged as it stands and
// as its writer meant it (JSON and C escapes at any level, HTML entities,
// percent forms decoded, invisible characters removed), what the decoded text
// shows masked on the text itself. Among what it finds:
// - the values of names that, split at '_', '-', '.' and changes of case,
//   have a segment ending in secret, password, passwd, pwd, token, apikey,
//   credential(s) and the like, or "auth", or read "api key", "access key",
//   "private key", "account key": in "name=value", "name: value", JSON and
//   YAML pairs, "<name>value</name>", and options "--name value";
//   Authorization, Proxy-Authorization and Cookie headers to their line's end;
// - the space form after an identifier-shaped name or in settings commands,
//   sibling name/value fields, subscripts, YAML's and TOML's scalar forms;
// - the secret options of the programs of a table (mysql -pX, docker login
//   -p X, redis-cli -a X, zip -P X, xfreerdp /p:X, curl -u u:X...);
// - connection strings (user:pass@ of URLs, user/pass@db, .pgpass lines);
// - the user-info of URLs of any scheme, Slack and Discord webhook paths;
// - tokens by their prefix (sk-, sk_live_, sk_test_, rk_live_, ghp_, gho_,
//   ghu_, ghs_, ghr_, github_pat_, glpat-, npm_, AIza, xoxb-...), AWS key ids
//   with the 40-character secret keys near them, JSON Web Tokens, and
//   "Bearer" with the word after it.
// Words such as author, max_tokens, tokenizer or oauth_callback, paths, hashes,
// UUIDs and versions stay; a placeholder is never masked again.
std::string sanitize_secret_word(std::string_view word);

// A JSON value sanitised as the decoded strings it holds, never as its
// encoding: every string and member name goes through `text` (sanitize_text
// or redact_secrets with their inputs bound), and the value of a member whose
// name is a secret's becomes "<SECRET>" unless it is plainly a setting (a
// boolean, an enumeration word, a number under a name that bounds or counts);
// an authorization keeps its scheme word. Write or cut the result only after.
using TextSanitizer = std::function<std::string(std::string_view)>;
nlohmann::json sanitize_json(const nlohmann::json& value, const TextSanitizer& text);

}  // namespace orvik::sanitize
