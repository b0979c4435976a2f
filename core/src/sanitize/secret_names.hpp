// The names whose values are secrets, and the words and tokens that are or are not secrets by themselves.
#pragma once

#include <cstddef>
#include <string_view>

namespace orvik::sanitize::detail {

// How far a rule looks for a name before its separator.
constexpr std::size_t kNameLimit = 128;

// How much of what follows a name is its secret value.
enum class NameKind {
    None,
    Value,  // one value: a word, or a quoted string
    Line,   // a header value that may hold several words ("Authorization: Digest a=1, b=2")
};

// A name split at '_', '-', '.' and at changes of letter case
// ("AWS_SECRET_ACCESS_KEY", "clientSecret", "X-Api-Key", "PGPASSWORD") is a
// secret's name when a segment ends in one of the secret words, is "auth",
// or two segments read "api key", "access key" and the like. "author",
// "max_tokens", "tokenizer" and "oauth_callback" hold none. `qualified`: the
// name says what it counts or bounds ("password_min_length", "token_type").
NameKind classify_name(std::string_view name, bool* qualified = nullptr);

bool looks_like_aws_key_id(std::string_view token);
// A run of letters, digits, '-' and '_' that is an access token by its prefix.
bool is_secret_token(std::string_view token);
// Values that are plainly settings whatever their name: booleans, the small
// words of enumerations ("token_type=refresh", "secret_scanning: enabled"),
// type names, fetch's keywords, login methods and counts with a unit ("3600s").
bool is_harmless_word(std::string_view word);
bool is_number(std::string_view word);
// A value that refers to a secret or stands in for one rather than holding
// it: a variable ("$X", "${X}", "%X%", "$env:X"), a dotted or called
// reference ("settings.DB_PASSWORD", "os.getenv("), a URL without user-info,
// a placeholder ("<your-password>", "***", "xxx").
bool is_reference_or_placeholder(std::string_view word);
// The text after a value goes on in words ("pass: grouping the logged
// failures"): two words of small letters, so the value was a word of prose too.
bool reads_as_prose(std::string_view after);
// A PowerShell command's name ("ConvertTo-SecureString", "Get-Secret"): what it returns is assigned, not a literal.
bool is_cmdlet_name(std::string_view word);
// A word no dictionary holds, as a secret is written: a digit or a symbol in
// it, or a capital after a small letter ("Qx7vL2", "hunter2", "s3cr3t!").
bool is_coined_word(std::string_view word);
// The unit of a count or size written as its own word ("16 bytes").
bool is_size_unit(std::string_view word);
// A value that says where a secret is kept ("/run/secrets/db", "./db.pass.txt"), not the secret.
bool looks_like_path(std::string_view word);
// Words of plain English that follow a variable's name in prose ("GITHUB_TOKEN is not set").
bool is_prose_word(std::string_view word);
bool is_timestamp(std::string_view word);
// The name at `b` is a field of an AWS resource name ("arn:aws:secretsmanager:…:secret:prod/db").
bool is_resource_name_field(std::string_view text, std::size_t b);
// The name at `b` follows a task runner's name, so "credentials:edit" there is a task ("rails credentials:edit").
bool is_task_name(std::string_view text, std::size_t b);
// Where the default value in a variable's reference starts ("${DB_PASSWORD:X}",
// "${DB_PASSWORD:-X}"), or 0: the default is a literal, the reference is not.
std::size_t reference_default(std::string_view word);
// An unquoted value that is a program's variable rather than a literal: the
// name's own last part ("self.password = password", "password=password,"), or
// a variable that names a secret where code's punctuation follows ("password: hashedPassword,"),
// or an object's member set from a variable with blanks around the '=' (`spaced`: "user.password = hashed").
bool is_code_variable(std::string_view name, std::string_view value, char after, bool spaced);
// A value that is only a scheme: the credentials are the next word ("token: Bearer abc").
bool is_auth_scheme(std::string_view word);

}  // namespace orvik::sanitize::detail
