// A value beside a secret's name, one table per family: every row with a guessable and a random value, as
// written, as a JSON logger escapes it, and with a terminal's colour codes between the name and the value.
#include "sanitize/proximity.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sanitize/sanitize.hpp"

namespace {

using orvik::sanitize::redact_secrets;
using orvik::sanitize::sanitize_text;

// "{V}" stands for the value; each row is tried with both.
constexpr const char* kValues[] = {"wordpress2024", "Qx7vL2mZp9Rt"};

// Replaces only the first "{V}" of the row, so a row has to hold it exactly once: a second one
// would stay in the text as written, and a row without one makes find return npos and replace
// throw std::out_of_range.
std::string filled(std::string_view row, std::string_view value) {
    std::string text(row);
    // The 3 is the length of "{V}", and the braces go with it. The row "${DB_PASSWORD:{V}}"
    // therefore becomes "${DB_PASSWORD:wordpress2024}", keeping only its own closing brace, and
    // f"Bearer {V}" ends up holding a literal instead of an interpolation.
    text.replace(text.find("{V}"), 3, value);
    return text;
}

// The text as grep --color=always shows a match: a coloured file name before
// it and colour codes right before the value.
std::string coloured(const std::string& text, std::string_view value) {
    // The file name and its colon put a second "name: rest" shape in front of the row, so the
    // row's own name no longer starts the line.
    std::string out = "\x1b[35m\x1b[Kconfig/.env\x1b[m\x1b[K\x1b[36m\x1b[K:\x1b[m\x1b[K" + text;
    // The codes go in directly before the value and leave it unbroken, so callers can still search
    // for it whole. The search runs over the prefixed text, which works because the prefix holds
    // neither test value. A text without the value would make insert throw.
    out.insert(out.find(value), "\x1b[01;31m\x1b[K\x1b[m\x1b[K");
    return out;
}

// Each row runs through redact_secrets six times, for two values in three encodings, and through
// sanitize_text once per value. Because the entry points are called and not proximity_spans, a row
// passes whichever rule catches its value. A new row needs one "{V}" and must read as a secret
// with both values.
void expect_masked(const char* family, const std::vector<const char*>& rows) {
    for (const char* row : rows)
        for (const char* value : kValues) {
            // The row is filled before it is encoded, so the logged form escapes the row's quotes
            // and line breaks around the value. The values are plain letters and digits, which
            // JSON leaves alone, so the same search works on all three outputs.
            const std::string text = filled(row, value);
            // dump() turns the text into a quoted JSON string, with quotes as \" and a line break
            // as the two characters \n. A row that spans several lines thus arrives on one
            // physical line, and its value has to be found there too.
            const std::string logged = R"({"level":"warn","msg":)" + nlohmann::json(text).dump() + "}";
            // std::pair deduces const char* from literals of different lengths, so the three pairs
            // share one type and can stand in one braced list. The encoding's name only serves the
            // failure messages.
            for (const auto& [encoding, input] :
                 {std::pair{"raw", text}, std::pair{"logged", logged}, std::pair{"coloured", coloured(text, value)}}) {
                const std::string out = redact_secrets(input, {});
                // The value must be gone as a whole string. How much of the text around it was
                // taken is not seen here; MasksOnlyTheSecretOfItsLine compares complete outputs
                // for that.
                EXPECT_EQ(out.find(value), std::string::npos) << family << " (" << encoding << "): " << input << "\n -> " << out;
                // Without this check an output that was emptied or cut short would pass, as the
                // value would be missing from it as well.
                EXPECT_NE(out.find("<SECRET>"), std::string::npos) << family << " (" << encoding << "): " << out;
                // This matters for the coloured form and for rows that carry escape codes
                // themselves: the masked output may hold no escape byte, not even in front of the
                // file name, far from the value.
                EXPECT_EQ(out.find('\x1b'), std::string::npos) << "colour codes are kept: " << out;
            }
            // sanitize_text gets only the plain form, and only the value's absence is asked of it,
            // so this line does not pin how that entry point marks what it removed.
            EXPECT_EQ(sanitize_text(text, {}).find(value), std::string::npos) << family << ": " << text;
        }
}

// The statements differ in what leads to the value: a keyword (PASSWORD, IDENTIFIED BY), an
// assignment at the end (SET PASSWORD FOR ... =), a named parameter (@new=, @passwd =) or just the
// place among the arguments.
TEST(Proximity, Sql) {
    // In the positional calls the value's place depends on the procedure: second for sp_addlogin
    // and sp_password, where NULL or a login name comes first, and fifth for sp_addlinkedsrvlogin.
    // N'...' and E'...' put a letter before the opening quote, which must not hide the string, and
    // SP_ADDLOGIN checks that case is ignored.
    expect_masked("sql", {
                             "CREATE USER 'app'@'%' IDENTIFIED BY '{V}';",
                             "ALTER USER app WITH PASSWORD '{V}';",
                             "CREATE ROLE reporting LOGIN PASSWORD '{V}';",
                             "SET PASSWORD FOR 'app'@'localhost' = '{V}';",
                             "CREATE USER scott IDENTIFIED BY {V} ACCOUNT UNLOCK;",
                             "ERROR:  syntax error\nLINE 1: ALTER ROLE app PASSWORD '{V}'",
                             "CREATE LOGIN [app] WITH PASSWORD = N'{V}', CHECK_POLICY = OFF;",
                             "ALTER USER app IDENTIFIED WITH mysql_native_password BY '{V}';",
                             "EXEC sp_addlogin 'app', '{V}', 'shop';",
                             "EXEC SP_ADDLOGIN 'app', '{V}', 'shop';",
                             "EXEC sp_password NULL, '{V}', 'app';",
                             "db.changeUserPassword(\"app\", \"{V}\")",
                             "CREATE USER \"svc\" WITH PASSWORD E'{V}';",
                             "EXEC sp_addlinkedsrvlogin 'srv', 'false', NULL, 'remote', '{V}';",
                             "EXEC sp_password @old = NULL, @new = '{V}', @loginame = 'app';",
                             "sp_password @new='{V}'",
                             "EXEC sp_addlogin @loginame = 'app', @passwd = '{V}';",
                         });
}

// Most of these rows have no telling name beside the value; the program decides which flag or
// which word is the secret. The same letter means something else elsewhere: "docker run -p
// 8080:80" and "git log -p HEAD~3" are rows of ReferencesPlaceholdersAndProseStay and must come
// out unchanged.
TEST(Proximity, ProgramsOutsideTheOldTable) {
    // The value may be a word of its own ("-p wordpress2024"), joined to its flag
    // ("-pwordpress2024"), behind a user name ("bob:" or "svc%"), or a bare argument after a
    // subcommand ("vault login"). NET USE and Net User repeat two rows in other cases, since
    // Windows command names ignore case.
    expect_masked("programs", {
                                  "unzip -P {V} site.zip",
                                  "unrar x -p{V} site.rar",
                                  "snmpwalk -v2c -c {V} 10.0.0.1",
                                  "mosquitto_pub -h broker -u bob -P {V} -t t -m m",
                                  "ldappasswd -x -D cn=admin -w {V} uid=bob",
                                  "rabbitmqctl add_user bob {V}",
                                  "net user bob {V} /add",
                                  "echo 'bob:{V}' | chpasswd",
                                  "ipmitool -I lanplus -H bmc -U admin -P {V} power status",
                                  "cqlsh -u cassandra -p {V} db",
                                  "mc alias set minio http://minio:9000 minioadmin {V}",
                                  "gh secret set DEPLOY_KEY --body {V}",
                                  "aws ssm put-parameter --name /app/db/password --value {V}",
                                  "az keyvault secret set --vault-name v --name DbPassword --value {V}",
                                  "security add-generic-password -a bob -s svc -w {V}",
                                  "pulumi config set db:password {V} --secret",
                                  "dotnet user-secrets set \"Db:Password\" \"{V}\"",
                                  "etcdctl put /app/db/password {V}",
                                  "htpasswd -nb bob {V}",
                                  "ENV PGPASSWORD {V}",
                                  "setx PGPASSWORD {V}",
                                  "127.0.0.1:6379> AUTH default {V}",
                                  "username admin privilege 15 password 0 {V}",
                                  "snmp-server community {V} RO",
                                  "skopeo copy --dest-creds bob:{V} docker://a docker://b",
                                  "poetry config http-basic.internal bob {V}",
                                  "rclone obscure {V}",
                                  "rclone config create ftp ftp pass {V}",
                                  "vault login {V}",
                                  "cargo login {V}",
                                  "bcp dbo.t out t.dat -S db -U sa -P {V}",
                                  "ncftp -u bob -p {V} ftp.example.com",
                                  "rdesktop -u bob -p {V} host",
                                  "mysqladmin -u root password {V}",
                                  "consul kv put app/db/password {V}",
                                  "composer config http-basic.repo.example.com bob {V}",
                                  "SSHPASS={V} sshpass -e ssh bob@h",
                                  "--db-password {V}",
                                  "smbclient //h/s -U svc%'{V}'",
                                  "net use Z: \\\\fs01\\share {V} /user:corp\\bob /persistent:no",
                                  "NET USE Z: \\\\fs01\\share {V} /USER:corp\\bob",
                                  "Net User bob {V} /add",
                                  "kubectl create secret generic db --from-literal=password={V}",
                                  "ansible-playbook site.yml -e ansible_become_pass={V}",
                              });
}

// A command's words written as a list, piped in from an echo, or given as a here-string.
TEST(Proximity, ArgumentListsPipesAndHereStrings) {
    // Two things differ from a plain command line. In a list, quotes and commas separate the flag
    // from its value. In the echo and printf rows the value comes before the command that marks it
    // as a secret, so looking ahead from a name is not enough. The counterparts that must stay are
    // "echo $TOKEN | gh auth login --with-token" and "<(pass show rsync)", which print no literal.
    expect_masked("commands", {
                                  "cmd = [\"docker\", \"login\", \"-u\", \"bob\", \"-p\", \"{V}\"]",
                                  "subprocess.run([\"sshpass\", \"-p\", \"{V}\", \"ssh\", \"h\"])",
                                  "[\"mysql\", \"-u\", \"root\", \"-p{V}\"]",
                                  "args: [\"--api-key\", \"{V}\"]",
                                  "echo {V} | docker login -u bob --password-stdin",
                                  "echo '{V}' | sudo -S apt update",
                                  "printf '%s' '{V}' | gh auth login --with-token",
                                  "gh auth login --with-token <<< {V}",
                                  "vercel env add API_KEY production <<< {V}",
                                  "rsync --password-file=<(echo {V}) bob@h::m /d",
                                  "rsync -a --password-file <(printf '%s' '{V}') bob@h::m /d",
                                  "mysql --password-file <<< {V}",
                              });
}

// Something that is not the value often stands nearer to the name than the value does: a type (":
// str ="), a call (Field(default=), an environment lookup or an operator such as "||=". The scan
// has to pass over it and still take the literal behind it.
TEST(Proximity, Code) {
    // Several rows are a harmless form plus a literal fallback. os.getenv("DB_PASSWORD") alone is
    // a reference and stays, but with a second argument that argument is masked; likewise
    // "${CI_DB_PASSWORD}" stays while "${DB_PASSWORD:-wordpress2024}" does not. A change that
    // skips references as a whole would break these rows.
    expect_masked("code", {
                              "api_key: str = \"{V}\"",
                              "const apiKey: string = \"{V}\";",
                              "val password: String = \"{V}\"",
                              "let api_key: &str = \"{V}\";",
                              "    db_password: str = Field(default=\"{V}\")",
                              "#0 PDO->__construct('mysql:host=db;dbname=shop', 'shop', '{V}')",
                              "$link = mysqli_connect('db', 'shop', '{V}', 'shop');",
                              "curl_setopt($ch, CURLOPT_USERPWD, \"svc:{V}\");",
                              "requests.get(url, auth=(\"svc\", \"{V}\"))",
                              "server.login(\"mailer\", \"{V}\")",
                              "new NetworkCredential(\"svc\", \"{V}\")",
                              "DriverManager.getConnection(url, \"shop\", \"{V}\")",
                              "ApiKey(\"{V}\")",
                              "Secret { value: \"{V}\" }",
                              "{b'password': b'{V}'}",
                              "const t = process.env.API_TOKEN || \"{V}\";",
                              "@api_token ||= \"{V}\"",
                              "password += \"{V}\"",
                              "DB_PASSWORD ?= {V}",
                              "define('DB_PASSWORD', '{V}');",
                              "os.environ.setdefault(\"DB_PASSWORD\", \"{V}\")",
                              "os.getenv(\"DB_PASSWORD\", \"{V}\")",
                              "props.setProperty(\"db.Password\", \"{V}\");",
                              "ENV.fetch(\"DB_PASSWORD\", \"{V}\")",
                              "define( 'DB_PASSWORD', '{V}' );",
                              "password = System.getenv(\"DB_PASSWORD\") ?: \"{V}\"",
                              "const t = process.env.API_TOKEN ?? \"{V}\";",
                              "password = os.getenv(\"DB_PASSWORD\") or \"{V}\"",
                              "(def config {:token \"{V}\"})",
                              "config :my_app, :secret_key_base, \"{V}\"",
                              "spring.datasource.password=${DB_PASSWORD:{V}}",
                              "DB_PASSWORD: ${DB_PASSWORD:-{V}}",
                              "$settings['hash_salt'] = '{V}';",
                              "$conn = new mysqli(\"db\", \"svc\", \"{V}\", \"shop\");",
                              "auth := smtp.PlainAuth(\"\", \"svc@x.com\", \"{V}\", \"smtp.x.com\")",
                              "new Sequelize('shop', 'svc', '{V}', { host: 'db' })",
                              "DataSource ds = DataSourceBuilder.create().password(\"{V}\").build();",
                              "let api_key = String::from(\"{V}\");",
                              "$cred = New-Object PSCredential('bob', (ConvertTo-SecureString '{V}' -AsPlainText -Force))",
                              "Connect-Thing -Password (ConvertTo-SecureString '{V}' -AsPlainText -Force)",
                              "$password = ConvertTo-SecureString -String \"{V}\" -AsPlainText -Force",
                              "requests.get(url, headers={\"Authorization\": f\"Bearer {V}\"})",
                              "client.DefaultRequestHeaders.Add(\"Authorization\", $\"Bearer {V}\");",
                              "val password by lazy { \"{V}\" }",
                              "private val apiKey: String by lazy { \"{V}\" }",
                          });
}

// Here the name and the value sit in different cells, tags or emphasis marks. The wsse:Password
// row also has an attribute holding a URL between them, which must not be taken for the value in
// its place.
TEST(Proximity, Markup) {
    expect_masked("markup", {
                                "<tr><td class=\"e\">DB_PASSWORD </td><td class=\"v\">{V} </td></tr>",
                                "| DB_PASSWORD | {V} |",
                                "**password**: {V}",
                                "<wsse:Password Type=\"http://docs.oasis-open.org/wss#PasswordText\">{V}</wsse:Password>",
                                "<setting name=\"ApiKey\" serializeAs=\"String\"><value>{V}</value></setting>",
                                "DB_\x1b[01;31m\x1b[KPASSWORD\x1b[m\x1b[K={V}",
                            });
}

// In many of these rows the mark is not a name directly before the value on its line. It can
// follow the value ("sensitive": true), stand in a sibling field ("kty"), or be on an earlier
// line, as with "- name: DB_PASSWORD" above "value:" or a heredoc's opening.
TEST(Proximity, StructuresAndOtherForms) {
    // The sentences have close twins that must stay. "The password is wordpress2024." is masked
    // while "password is required" is kept, and "Using token wordpress2024" is masked while "Using
    // token authentication" is kept. The "changeme" row shows that a placeholder word at the start
    // does not excuse the rest of the string.
    expect_masked("structures", {
                                    "::add-mask::{V}",
                                    "{\"value\": \"{V}\", \"type\": \"string\", \"sensitive\": true}",
                                    "proxy_set_header Authorization \"Basic {V}\";",
                                    "{\"kty\":\"oct\",\"k\":\"{V}\"}",
                                    "{\"kty\":\"EC\",\"crv\":\"P-256\",\"x\":\"abc\",\"y\":\"def\",\"d\":\"{V}\"}",
                                    "[smtp.example.com]:587 bob:{V}",
                                    "poll mail.example.com proto imap user bob password {V}",
                                    "pass: {V}",
                                    "password = \"changeme{V}\"",
                                    "-----BEGIN OpenVPN Static key V1-----\n{V}\n-----END OpenVPN Static key V1-----",
                                    "password = <<EOT\n{V}\nEOT\nname = \"x\"",
                                    "db.example.com:5432:shop:app:{V}",
                                    "The password is: {V}",
                                    "Your API key: {V}",
                                    "ERROR: password authentication failed (password was \"{V}\")",
                                    "The password is {V}.",
                                    "Using token {V}",
                                    "Logged in with password {V} as bob",
                                    // Manifests, CI files and unit files.
                                    "env:\n  - name: DB_PASSWORD\n    value: {V}",
                                    "environment:\n  - DB_PASSWORD={V}",
                                    "Environment=\"API_TOKEN={V}\" \"PORT=8080\"",
                                    "jobs:\n  deploy:\n    env:\n      API_TOKEN: {V}",
                                    "variables:\n  DB_PASSWORD:\n    description: db\n    value: \"{V}\"",
                                });
}

// Commands are judged on their words as the shell passes them: a quote splice
// hides no name from its value, as written and as a tool call's argument.
TEST(Proximity, QuoteSplicesHideNothing) {
    // In a shell, '"'"' and '\'' both close a single-quoted string, add one quote character and
    // open it again. The first row therefore passes headers['X-Api-Key'] = "..." to python3. Read
    // byte by byte, the name and its value are cut apart by quotes that the program never sees.
    const char* rows[] = {
        R"(python3 -c 'headers['"'"'X-Api-Key'"'"'] = "{V}"')",
        R"(bash -c 'export DB_PASSWORD='\''{V}'\''')",
        R"(export DB_PASSWORD=$'{V}')",
    };
    // The same splices inside a JSON string, as a tool call's log line holds them.
    const char* logged[] = {
        R"({"command": "curl -H 'X-Api-Key: '\"'\"'{V}'\"'\"''"})",
        R"({"command": "curl -H 'Authorization: Bearer '\"'\"'{V}'\"'\"''"})",
        R"({"command": "bash -c 'export DB_PASSWORD='\\''{V}'\\'''"})",
    };
    // These rows already hold their JSON escapes, so they go in as they are. Passing them through
    // dump() would escape them a second time and test a different text.
    for (const char* row : logged)
        for (const char* value : kValues) {
            const std::string text = filled(row, value);
            EXPECT_EQ(redact_secrets(text, {}).find(value), std::string::npos) << text;
        }
    // These rows are checked twice: as the command itself, and as a string inside a JSON object
    // that is masked by way of sanitize_json.
    for (const char* row : rows)
        for (const char* value : kValues) {
            const std::string text = filled(row, value);
            EXPECT_EQ(redact_secrets(text, {}).find(value), std::string::npos) << text;
            // nlohmann reads a list of pairs that each start with a string as an object, so this
            // is {"command": text} and not a nested array.
            const nlohmann::json arguments = {{"command", text}};
            // The callback gives the JSON path the same redact_secrets as the direct check above,
            // so a failure in only one of the two points at how the text reached it.
            const auto masked =
                orvik::sanitize::sanitize_json(arguments, [](std::string_view t) { return redact_secrets(t, {}); });
            // dump() escapes the quotes and backslashes of the command but cannot change the
            // value's letters and digits, so searching the dumped form is enough.
            EXPECT_EQ(masked.dump().find(value), std::string::npos) << masked.dump();
        }
}

// The counterpart of expect_masked, and stricter: the output must equal the input byte for byte,
// so a lost space fails just as a wrong mask does. Rows are used as written and have no "{V}" to
// fill.
void expect_kept(const std::vector<const char*>& rows) {
    for (const char* row : rows) {
        const std::string text(row);
        EXPECT_EQ(redact_secrets(text, {}), text);
        // Here the whole input is one bare JSON string, without the level and msg fields that
        // expect_masked adds. Line breaks turn into \n, so a name at the end of one line and a
        // harmless word on the next now share a physical line and must still not be joined.
        const std::string logged = nlohmann::json(text).dump();
        EXPECT_EQ(redact_secrets(logged, {}), logged);
    }
}

// What stays readable under a secret's name, in every entry point.
TEST(Proximity, ReferencesPlaceholdersAndProseStay) {
    // These hold a secret's name, or a word that looks like one, but no secret: a reference in the
    // spelling of some shell ($X, ${X}, %X%, $env:X), a placeholder, a type, a port or a sentence.
    // Some show a suffix that changes the meaning: "-storepass:file" is followed by a path and
    // "-storepass:env" by a variable's name.
    const char* rows[] = {
        "passwd: password updated successfully",
        "WRONGPASS invalid username-password pair",
        "password:  16 bytes",
        "echo $CI_DB_PASSWORD | docker login -u ci --password-stdin",
        "DB_PASSWORD=$CI_DB_PASSWORD",
        "DB_PASSWORD=${CI_DB_PASSWORD}",
        "set DB_PASSWORD=%CI_DB_PASSWORD%",
        "$env:DB_PASSWORD = $env:CI_DB_PASSWORD",
        "\"authorization_endpoint\": \"https://login.example.com/oauth2/authorize\",",
        "auth_basic \"Restricted Area\";",
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
        "password = os.getenv(\"DB_PASSWORD\")",
        "token = settings.API_TOKEN",
        "keytool -importkeystore -storepass:file /run/secrets/storepass",
        "keytool -list -storepass:env STOREPASS",
        "ERROR 1045 (28000): Access denied for user 'root'@'localhost' (using password: NO)",
        "--- PASS: TestLogin (0.00s)",
        "    password: Optional[str] = None",
        "password: <your-password>",
        "password: ***",
        "password: xxx",
        "DB_PASSWORD: null",
        "password = None",
        "api_url = \"https://api.example.com/v1\"",
        "fields = [\"password\", \"email\"]",
        "printenv GITHUB_TOKEN | wc -c",
        "error: expected token ';' before '}' token",
        "docker run -p 8080:80 nginx && git log -p HEAD~3 && grep -w word src",
        "No provider configured.\nSet ORVIK_PROVIDER and ORVIK_API_KEY environment variables,",
        // Code that names a secret without holding one.
        "bool may_carry_secret(std::string_view base_url) {",
        "const Token& tok = tokens_[ti]; using Type = Token::Type;",
        "TEST(DiagnosticsPass, GroupsBySignatureKeepingTheFirstTexts) {",
        "while (struct passwd* entry = getpwent())",
        "const bool upgrade = head.has_token(\"connection\", \"upgrade\");",
        "// The diagnostics pass: grouping the logged failures, the threshold",
        "for (auto secret : {\"hunter\", \"other\"}) check(secret);",
        "{\"http://[::1]:9/\", \"[::1]\"},",
    };
    // The braces hold two iterators, not two rows. A const char** does not convert to const char*,
    // so the vector's range constructor is chosen and copies the whole array.
    expect_kept({std::begin(rows), std::end(rows)});
}

// Code, help texts, messages and names of secrets kept elsewhere: a secret's
// name beside a variable, a call, a type, a keyword or a placeholder.
TEST(Proximity, CodeHelpTextsAndMessagesStay) {
    // Many rows are near copies of masked ones, so loosening a rule for one table should be
    // checked against the other. In the last row "value: 3" belongs to "other", not to "password",
    // and stays; in StructuresAndOtherForms a "value:" nested under DB_PASSWORD is masked.
    expect_kept({
        // Variables, calls and subscripts.
        "password = request.form[\"password\"]",
        "api_key = os.environ[\"OPENAI_API_KEY\"]",
        "password_field = forms.CharField(widget=forms.PasswordInput)",
        "token = tokenizer.encode(text)",
        "access_token_lifetime = timedelta(minutes=5)",
        "password = make_password(raw)",
        "password_validators = [MinimumLengthValidator(min_length=8)]",
        "let token = req.headers.authorization?.split(\" \")[1];",
        "this.password = password;",
        "self.password = password",
        "password=password,",
        "password: hashedPassword,",
        "password: await bcrypt.hash(password, 10),",
        "case Token.EOF: return",
        "const apiKey = process.env.OPENAI_API_KEY!;",
        "let password = try keychain.get(\"password\")",
        "$token = bin2hex(random_bytes(32));",
        "read -s -p \"Password: \" PASSWORD",
        "password = input(\"Password: \")",
        // Declarations and types.
        "PasswordEncoder encoder = new BCryptPasswordEncoder();",
        "TokenService tokenService = new TokenService(repo);",
        "@Autowired private TokenRepository tokenRepository;",
        "fn verify(password: &str) -> bool {",
        "password_hash VARCHAR(255) NOT NULL,",
        "public string Password { get; set; }",
        "val token: String? = null",
        "from django.contrib.auth import authenticate",
        "cargo test auth::token::tests",
        "test_auth.py::TestLogin::test_bad_password PASSED [ 50%]",
        // Templates, bound parameters and masked displays.
        "password: \"{{ .Values.db.password }}\"",
        "password: !vault |",
        "UPDATE users SET password = ? WHERE id = ?",
        "WHERE token = :token",
        "Error: Invalid API key provided: sk-proj-****",
        "- Token: gho_************************************",
        // Settings that name a kind, a source, a rule or a duration.
        "authSource=admin",
        "password_policy = \"strong\"",
        "\"authType\": \"apiKey\",",
        "password_reset_token_valid_for = 1.hour",
        "token: 1532 ms",
        "secretRef: db-secret",
        "existingSecret: db-credentials",
        "secret_arn = arn:aws:secretsmanager:us-east-1:123456789012:secret:prod/db",
        "password: !Ref DbPassword",
        "password_command: \"pass show db\"",
        "token_env: GITHUB_TOKEN",
        "\"passwordEnv\": \"DB_PASSWORD\",",
        "token_expires_at: 2024-06-01T00:00:00Z",
        // Help texts, messages and commands that read no secret.
        "  -p, --password TEXT  The password",
        "  -t, --token string   Auth token",
        "The `--password` flag is deprecated; use `--password-stdin`.",
        "WWW-Authenticate: Bearer realm=\"api\"",
        "JsonWebTokenError: invalid signature",
        "AUTH failed: WRONGPASS invalid username-password pair",
        "ERR AUTH <password> called without any password configured for the default user.",
        "passphrase-protected keys are supported",
        "git commit -m \"rotate token handling\"",
        "echo $TOKEN | gh auth login --with-token",
        "aws secretsmanager create-secret --name prod/db --secret-string file://creds.json",
        // Commands, tasks and ids that name a secret, and sentences about one.
        "TOKEN=`gh auth token`",
        "TOKEN=$(gh auth token)",
        "token = `gh auth token`",
        "EDITOR=vim bin/rails credentials:edit",
        "aws secretsmanager get-secret-value --secret-id prod/db",
        "withCredentials([string(credentialsId: 'deploy-token', variable: 'TOKEN')]) {",
        "user.password = hashed",
        "user.password = hashedPassword;",
        "rsync --password-file=<(pass show rsync) bob@h::m /d",
        "val password by lazy { prefs.getString(\"pw\") }",
        "password is required",
        "Using token authentication",
        "The token is 3 characters long",
        "the password is $DB_PASSWORD",
        // References in CI files, manifests and code.
        "withCredentials([usernamePassword(credentialsId: 'db', usernameVariable: 'U', passwordVariable: 'P')]) {",
        "docker login -u $CI_REGISTRY_USER -p $CI_REGISTRY_PASSWORD $CI_REGISTRY",
        "gh secret set API_TOKEN --body \"$API_TOKEN\"",
        "curl -H \"Authorization: Bearer $TOKEN\" https://api.example.com",
        "requests.get(url, headers={\"Authorization\": f\"Bearer {token}\"})",
        "headers = {\"Authorization\": f\"token {os.environ['GH_TOKEN']}\"}",
        "requests.post(url, headers={\"X-Api-Key\": api_key})",
        "client.DefaultRequestHeaders.Add(\"Authorization\", $\"Bearer {token}\");",
        "$token = Get-Secret -Name api",
        "runas /user:admin /savecred \"cmd /c whoami\"",
        "valueFrom:\n  secretKeyRef:\n    name: db\n    key: password",
        "passwordSecretName: db-pass",
        "DB_PASSWORD: ${{ secrets.DB_PASSWORD }}",
        "value: $(SECRET_REF)",
        "EnvironmentFile=/etc/app/secrets.env",
        "ansible-playbook site.yml --vault-password-file ~/.vault_pass",
        "circleci context store-secret org ctx DB_PASSWORD",
        "Using token-based authentication.",
        "echo \"::add-mask::$TOKEN\"",
        "password:\n  min_length: 8\nother:\n  value: 3",
    });
}

// Only the secret of a line goes: the arguments and words around it stay.
TEST(Proximity, MasksOnlyTheSecretOfItsLine) {
    // Whole outputs are compared, so masking too much fails as surely as masking too little. In
    // the first row "@old = NULL", the quotes and the @loginame argument survive, and only the
    // text between the quotes of @new becomes <SECRET>. In the rsync row the closing bracket has
    // to stay outside the mask.
    const struct {
        const char* text;
        const char* masked;
    } rows[] = {
        {"EXEC sp_password @old = NULL, @new = 'Qx7vL2mZp9Rt', @loginame = 'app';",
         "EXEC sp_password @old = NULL, @new = '<SECRET>', @loginame = 'app';"},
        {"EXEC sp_addlogin @loginame = 'app', @passwd = 'wordpress2024', @defdb = 'shop';",
         "EXEC sp_addlogin @loginame = 'app', @passwd = '<SECRET>', @defdb = 'shop';"},
        {"rsync --password-file=<(echo wordpress2024) bob@h::m /d", "rsync --password-file=<(echo <SECRET>) bob@h::m /d"},
        {"$cred = New-Object PSCredential('bob', (ConvertTo-SecureString 'wordpress2024' -AsPlainText -Force))",
         "$cred = New-Object PSCredential('bob', (ConvertTo-SecureString '<SECRET>' -AsPlainText -Force))"},
        {"Connect-Thing -Password (ConvertTo-SecureString 'wordpress2024' -AsPlainText)",
         "Connect-Thing -Password (ConvertTo-SecureString '<SECRET>' -AsPlainText)"},
    };
    // Only the text as written is compared here; the JSON and coloured forms of similar rows are
    // covered through expect_masked.
    for (const auto& row : rows) EXPECT_EQ(redact_secrets(row.text, {}), row.masked);
}

// The look-ahead ends after kProximityReach bytes and at the line's end.
TEST(Proximity, ReachesNoFurtherThanItsBound) {
    // The gap is 256 - 20 = 236 stars. Deriving it from the constant keeps the two cases below on
    // either side of the bound if kProximityReach changes, as long as it stays above 20.
    const std::string gap(orvik::sanitize::detail::kProximityReach - 20, '*');
    // After the name come two stars, the gap and ": ", so the value starts 2 + 236 + 2 = 240 bytes
    // behind the name. Its 13 characters end at 253, still inside the 256.
    EXPECT_EQ(redact_secrets("**password**" + gap + ": wordpress2024", {}), "**password**" + gap + ": <SECRET>");
    // Forty more stars move the start of the value to 280 bytes behind the name, past the bound,
    // so the text must come back unchanged.
    const std::string far = "**password**" + gap + std::string(40, '*') + ": wordpress2024";
    EXPECT_EQ(redact_secrets(far, {}), far);
    // Only five bytes separate the name from the value here, so the byte bound plays no part: it
    // is the line break that has to stop the look-ahead.
    EXPECT_EQ(redact_secrets("| DB_PASSWORD |\n| wordpress2024 |", {}), "| DB_PASSWORD |\n| wordpress2024 |");
}

// The name words are searched for many bytes at a time where the line is
// long enough: each is found at every place of such a block, in any case.
TEST(Proximity, FindsEachNameWordAtEveryPlaceOfALongLine) {
    // One value is enough, because this test checks exact positions; the guessable one is covered
    // by the tables above.
    const std::string value = "Qx7vL2mZp9Rt";
    const char* rows[] = {
        "auth_token: \"{V}\"", "BEARER = {V}", "IDENTIFIED BY '{V}'", "Cookie = {V}", "credential = {V}",
        "api_key = {V}", "PassWord: {V}", "pin = {V}", "psk = {V}", "pwd = {V}", "secret = {V}",
        "access_signature = {V}", "token: {V}", "{\"value\": \"{V}\", \"sensitive\": true}",
    };
    // Padding from 0 to 40 spaces moves each word through 41 consecutive offsets, so it also falls
    // across the edge between two blocks. With 14 rows this makes 574 texts.
    for (const char* row : rows)
        for (std::size_t pad = 0; pad <= 40; ++pad) {
            // An odd pad adds 40 spaces at the end and an even one adds none. The value is thus
            // followed by plenty of text in one case and by the end of the input in the next,
            // which exercises both the long stretch and the short remainder.
            const std::string text = std::string(pad, ' ') + filled(row, value) + std::string(pad % 2 ? 40 : 0, ' ');
            // proximity_spans is called directly, so no other rule behind redact_secrets can cover
            // for a word it misses. The vector is new for each text, because the count below must
            // not include earlier spans.
            std::vector<orvik::sanitize::SecretSpan> spans;
            orvik::sanitize::detail::proximity_spans(text, spans);
            // This has to be an ASSERT, since the next line reads spans[0]. Exactly one span is
            // wanted even where two name words meet, as in "auth_token", or where a name and a
            // marker both point at the value, as in the "sensitive" row.
            ASSERT_EQ(spans.size(), 1u) << "\"" << text << "\"";
            // A span is half open, from begin up to but not including end, and leaves the quotes
            // out. "pin = Qx7vL2mZp9Rt" without padding gives 6 to 18, and with five spaces in
            // front 11 to 23.
            EXPECT_EQ(text.substr(spans[0].begin, spans[0].end - spans[0].begin), value) << "\"" << text << "\"";
        }
}

}  // namespace

namespace {

// Secrets split over lines, with a guessable and a random value where the form has one.
TEST(SplitOverLines, WrappedKeysJwtPartsHeaderlessBodiesAndTables) {
    // Both strings are 64 characters long, the usual width of wrapped base64, so the rows look
    // like a key body whose BEGIN line was lost.
    const std::string body64 = "MIIOgYLFVLYMIowuvnhX2g8CGJYRJSYKWJygxbHgMvRNEpFPOLB2UCSFo0Lx8cPt";
    const std::string line2 = "MzEfYyjiWA4R4/M2bS1GB4t7NXp98C3SC6dVMvDuictGeurT8jNbvJZHtCSuYEvu";
    // The secret searched for is mostly a piece after the first line break, because a continuation
    // line has no name beside it and is the easiest part to leave behind. The second row's
    // continuation has only 30 characters, and the last row has lost the dots between its three
    // JWT parts, leaving line breaks alone to separate them.
    const struct {
        std::string text;
        std::string secret;
    } rows[] = {
        {body64 + "\n" + line2 + "\n" + "NNA5thbXcEWl8sqz3rk0aVVmN2oQ4Ggu\n", "MzEfYyjiWA4R4"},
        {"PRIVATE_KEY=" + body64 + "\n" + line2.substr(0, 30) + "\n", line2.substr(0, 30)},
        {"eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.\nSflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV",
         "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV"},
        {"eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9\neyJzdWIiOiIxMjM0NTY3ODkwIn0\nSflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV",
         "eyJzdWIiOiIxMjM0NTY3ODkwIn0"},
    };
    // Each row holds one fixed secret, so it runs once, and only as written.
    for (const auto& row : rows) {
        const std::string out = redact_secrets(row.text, {});
        EXPECT_EQ(out.find(row.secret), std::string::npos) << row.text << "\n -> " << out;
    }
    // In these tables the header line names the secret and the value stands in the same column one
    // line down: the second column in both, once split by tabs and once by commas.
    for (const char* value : kValues)
        for (const std::string& table : {"user\tpassword\thost\nbob\t" + std::string(value) + "\tdb1\n",
                                         "id,api_key,created\n1," + std::string(value) + ",2024-01-01\n"}) {
            const std::string out = redact_secrets(table, {});
            EXPECT_EQ(out.find(value), std::string::npos) << table << "\n -> " << out;
            // A neighbouring cell must survive, so masking the whole row would fail. The tab table
            // checks the cell before the value ("bob"), the comma table the one after it
            // ("2024-01-01").
            EXPECT_NE(out.find(table.starts_with("user") ? "bob" : "2024-01-01"), std::string::npos) << out;
        }
}

// Hashes, lists of words and tables without a secret column stay.
TEST(SplitOverLines, HashesAndPlainTablesStay) {
    // The first entry is three lines of 40 hex digits, which resemble a wrapped key body without
    // its header. The last two have columns that contain a secret's word but hold a number about
    // it: token_count and password_min_length.
    const char* rows[] = {
        "3f2a9c1e7b4d5a6f8e9d0c1b2a3f4e5d6c7b8a90\n1a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b\n"
        "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c\n",
        "name\tsize\tmode\nreadme.txt\t120\trw\n",
        "id,token_count,created\n1,4096,2024-01-01\n",
        "user,password_min_length\nbob,12\n",
    };
    for (const char* row : rows) EXPECT_EQ(redact_secrets(row, {}), row);
}

// `prefix` and pseudo-random bytes after it, as base64 wrapped at 64 columns
// (three full lines and a short one), each line after `indent`.
std::string wrapped_base64(std::string prefix, const std::string& indent = "") {
    // The standard base64 alphabet, indexed by a six-bit value: 0 gives "A" and 63 gives "/".
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The fixed start makes the bytes the same on each run, so a failure can be repeated. It must
    // not be zero, since the shift and xor steps below would then yield zero forever.
    std::uint32_t x = 2463534242u;
    // 168 bytes are 56 groups of three, hence 224 digits: three lines of 64 and one of 32, with no
    // "=" padding. A longer prefix would not be cut, and its length would then decide the number
    // of lines.
    while (prefix.size() < 168) {
        // A xorshift step. It relies on x being unsigned and 32 bits wide, so bits shifted out at
        // the top are dropped.
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        prefix += static_cast<char>(x & 0xff);
    }
    std::string digits;
    // Only whole groups of three are encoded. If a prefix ever made the length something other
    // than a multiple of three, the last one or two bytes would be left out, not padded.
    for (std::size_t i = 0; i + 2 < prefix.size(); i += 3) {
        // The casts to uint8_t are needed because char may be signed: a byte such as 0x82 would
        // otherwise be extended with ones and overwrite the bytes above it. The first three bytes
        // of cert, 30 82 03, give n = 0x308203.
        const std::uint32_t n = (static_cast<std::uint8_t>(prefix[i]) << 16) |
                                (static_cast<std::uint8_t>(prefix[i + 1]) << 8) | static_cast<std::uint8_t>(prefix[i + 2]);
        // Takes the 24 bits six at a time from the top. For 0x308203 the values are 12, 8, 8 and
        // 3, so the line begins with "MIID".
        for (int k = 18; k >= 0; k -= 6) digits += kDigits[(n >> k) & 63];
    }
    std::string out;
    // substr stops at the end of the digits, which gives the short last line. The indent comes on
    // top of the 64 columns, and the closing line break lets callers append an END line directly.
    for (std::size_t i = 0; i < digits.size(); i += 64) out += indent + digits.substr(i, 64) + "\n";
    return out;
}

// Armoured public blocks, media and public DER stay readable, under their
// label or without one; a private key stays masked, whatever label it wears.
TEST(SplitOverLines, PublicBlocksAndMediaStayPrivateKeysDoNot) {
    using namespace std::string_literals;
    // cert and spki differ from the three key containers below at the fifth byte: 0x30 in the
    // public ones, 0x02 in pkcs8, pkcs1 and pkcs12. Under the same label, or with none, these
    // leading bytes are what tells the bodies apart, as the rest is generated.
    const std::string cert = "\x30\x82\x03\x5d\x30\x82\x02\x45\xa0\x03\x02\x01\x02"s;
    const std::string spki = "\x30\x82\x01\x22\x30\x0d\x06\x09\x2a\x86\x48"s;
    // This literal contains a zero byte, so the s suffix is required: it passes the length along,
    // where a conversion from const char* would stop at the zero and lose the bytes that follow.
    const std::string pkcs8 = "\x30\x82\x04\xbe\x02\x01\x00\x30\x0d\x06\x09"s;
    const std::string pkcs1 = "\x30\x82\x04\xa4\x02\x01\x00\x02\x82\x01\x01"s;
    const std::string pkcs12 = "\x30\x82\x0a\x12\x02\x01\x03\x30\x82\x09\xd8"s;
    const std::string png = "\x89PNG\r\n\x1a\n"s;
    // Some bodies start with a telling signature, while "random" and "any" do not, so for those
    // only the BEGIN label or the image/jpeg header can keep them readable. The gpgsig row is
    // indented by one space, as git stores a signature inside a commit, and needs its armour
    // recognised there too.
    const std::string kept[] = {
        "-----BEGIN CERTIFICATE-----\n" + wrapped_base64(cert) + "-----END CERTIFICATE-----\n",
        "-----BEGIN PUBLIC KEY-----\n" + wrapped_base64(spki) + "-----END PUBLIC KEY-----\n",
        "tree 9c1e\ngpgsig -----BEGIN PGP SIGNATURE-----\n \n" + wrapped_base64("\x89\x02\x33"s, " ") +
            " =aB3x\n -----END PGP SIGNATURE-----\n\nsigned commit\n",
        "-----BEGIN SSH SIGNATURE-----\n" + wrapped_base64("SSHSIG") + "-----END SSH SIGNATURE-----\n",
        "-----BEGIN AGE ENCRYPTED FILE-----\n" + wrapped_base64("random") + "-----END AGE ENCRYPTED FILE-----\n",
        wrapped_base64(png),
        wrapped_base64("%PDF-1.7\n"),
        wrapped_base64(cert),
        "Content-Type: image/jpeg; name=a.jpg\nContent-Transfer-Encoding: base64\n\n" + wrapped_base64("any"),
    };
    for (const auto& text : kept) EXPECT_EQ(redact_secrets(text, {}), text);
    // The first row is a private key under a CERTIFICATE label: the content has to outweigh the
    // label. The row with application/octet-stream carries the same "any" body that stays readable
    // under image/jpeg above, so the content type alone decides between those two.
    const std::string masked[] = {
        "-----BEGIN CERTIFICATE-----\n" + wrapped_base64(pkcs8) + "-----END CERTIFICATE-----\n",
        wrapped_base64(pkcs1),
        wrapped_base64(pkcs12),
        wrapped_base64("{\"type\": \"service_account\", \"private_key\": \"x\"}"),
        wrapped_base64("openssh-key-v1"s + '\0'),
        "Content-Type: application/octet-stream\n\n" + wrapped_base64("any"),
        "Content-Type: text/plain\n\n--b1\nContent-Type: application/pkcs12\n\n" + wrapped_base64(pkcs12),
    };
    // Only the presence of a mark is asked, because label and header lines may remain around it.
    for (const auto& text : masked) EXPECT_NE(redact_secrets(text, {}).find("<SECRET>"), std::string::npos) << text;
}

// A block scalar whose first line is no deeper than its name's (a tab in the
// indentation) is still the value; an empty block before a sibling entry keeps the entry.
TEST(SplitOverLines, BlockScalarsUnderShallowIndentation) {
    // The name is indented by a tab and a space, and the body by two spaces, so by character count
    // the body is no deeper than its name. The line "next", without indentation, follows a CRLF
    // break and ends the block.
    const std::string out = redact_secrets("\t client_secret: |\n  Qw7eRt9yUi\n  Op3aSd5fGh\r\nnext", {});
    EXPECT_EQ(out.find("Qw7eRt9yUi"), std::string::npos) << out;
    // The second line is checked on its own, since masking just the first line of the block would
    // satisfy the check before.
    EXPECT_EQ(out.find("Op3aSd5fGh"), std::string::npos) << out;
    // Here too the next line is no deeper than the name, but it reads as an entry of its own,
    // "user: bob" or "- item". Taking the depth alone as proof of a value would mask it.
    for (const char* kept : {"  password: |\n  user: bob\n", "  password: >\n  - item\n"})
        EXPECT_EQ(redact_secrets(kept, {}), kept);
}

// Displays, minified code, SQL, filter marks, versions, header names and
// tool messages that only look like a secret's value stay as written; a real
// value in the same place is still masked.
TEST(Proximity, HarmlessValuesInSecretPlacesStay) {
    // Each of these has the form of a value in a secret's place: a display that shows only the
    // last four characters, minified !0, a one-letter variable, a version range, a header's name.
    const char* kept[] = {
        "secret_key     ****************QX7K shared-credentials-file",
        "n.withCredentials=!0,n.open()",
        "const{token:e,refreshToken:t}=n",
        "UPDATE users SET password = crypt($1, gen_salt('bf')) WHERE id = $2",
        R"(Parameters: {"user"=>{"password"=>"[FILTERED]"}})",
        R"("jsonwebtoken": "^9.0.2",)",
        R"(apiKeyHeader: "X-Api-Key",)",
        R"("auth": {"type": "noauth"},)",
        R"(secret "api-token" deleted)",
        R"({"level":"error","msg":"ERROR: column \"password_hash\" does not exist"})",
    };
    for (const char* text : kept) EXPECT_EQ(redact_secrets(text, {}), text);
    // Close twins of the rows above, changed just enough to be real values: "!0x9Fq2" for "!0",
    // "^hunter2" for "^9.0.2", "[FILTERED]x9" for "[FILTERED]", six characters after the stars
    // where four were kept. An exemption must therefore match the whole value and not merely its
    // beginning.
    for (const char* text : {"secret_key     ****************QX7Kq9", "n.withCredentials=!0x9Fq2", "token: ^hunter2",
                             "const{token:e9,x:t}=n", R"("password"=>"[FILTERED]x9")", R"(apiKey: "X-Api-Key9")"})
        EXPECT_NE(redact_secrets(text, {}).find("<SECRET>"), std::string::npos) << text;
}

}  // namespace
