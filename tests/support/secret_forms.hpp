// Secret forms of every family the sanitiser knows, and ordinary values it must leave alone: one table for
// the sanitiser's own tests and for the routes through the real binary.
#pragma once

#include <array>
#include <string_view>

namespace orvik::test {

// `text` holds the secret `secret`, which no output may hold afterwards.
struct SecretForm {
    std::string_view family;
    std::string_view text;
    std::string_view secret;
};

inline constexpr std::array<SecretForm, 58> kSecretForms = {{
    // Names whose segment says secret, with values of every shape.
    {"env pass", "DB_PASS=20240101", "20240101"},
    {"pin", "pin=4821 pw=Qm3xVb7", "4821"},
    {"pw segment", "ADMIN_PW=Qm3xVb7Lk", "Qm3xVb7Lk"},
    {"passphrase", "GPG_PASSPHRASE='dq7 Lm2 zzR'", "dq7 Lm2 zzR"},
    {"keystore pass", "keystore.storepass=Wq8rTy2Ui", "Wq8rTy2Ui"},
    {"yaml pair", "db:\n  password: Hy6tRe4Wq\n  user: app", "Hy6tRe4Wq"},
    {"yaml block scalar", "client_secret: |\n  Vb9nM2kLp0Qw\n  Zx8cV7bN6m\ntimeout: 5", "Zx8cV7bN6m"},
    {"json pair", R"({"apiKey": "Jk8hG6fD4s", "n": 1})", "Jk8hG6fD4s"},
    {"xml tag", "<password>Tr5eW3qA1z</password>", "Tr5eW3qA1z"},
    {"percent-encoded pair", "body=user%3Dbob%26password%3DPl0kMn9bVc", "Pl0kMn9bVc"},
    {"base64-wrapped pair", "echo cGFzc3dvcmQ9WGs5dlEybVpUdTc= | base64 -d", "cGFzc3dvcmQ9WGs5dlEybVpUdTc"},
    {"azure sas", "blob?sv=2020-08-04&ss=b&srt=o&sig=Rf4tGb6yHn8uJm%3D", "Rf4tGb6yHn8uJm"},
    // Files that keep credentials.
    {".netrc", "machine api.example.com login bob password Nq2wE4rT6y", "Nq2wE4rT6y"},
    {".netrc lines", "machine h\n  login bob\n  password Nq2wE4rT6z", "Nq2wE4rT6z"},
    {".pypirc", "[pypi]\nusername = __token__\npassword = Lk3jH5gF7d", "Lk3jH5gF7d"},
    {".npmrc", "//registry.npmjs.org/:_authToken=Mn4bV6cX8z", "Mn4bV6cX8z"},
    {"docker config", R"({"auths": {"r.io": {"auth": "Ym9iOlBhc3N3MHJkOTk="}}})", "Ym9iOlBhc3N3MHJkOTk"},
    {"kube config", "users:\n- name: u\n  user:\n    client-key-data: LS0tLS1CRUdJTiBSU0EgS0VZ\n    token: Qw9eR7tY5u",
     "LS0tLS1CRUdJTiBSU0EgS0VZ"},
    // Programs whose option takes a password.
    {"mysql attached", "mysql -u root -pSw3dFr5gT db", "Sw3dFr5gT"},
    {"mysql long", "mariadb --password=Sw3dFr5gU db", "Sw3dFr5gU"},
    {"ldapsearch", "ldapsearch -x -D cn=admin,dc=x -w Ld4pPw9q -b dc=x", "Ld4pPw9q"},
    {"az login", "az login -u bob@corp -p Az9sDf3gH", "Az9sDf3gH"},
    {"az login long", "az login --username bob --password Az9sDf3gJ", "Az9sDf3gJ"},
    {"sshpass", "sshpass -p Ss8hPw2e ssh host", "Ss8hPw2e"},
    {"redis-cli", "redis-cli -h r -a Rd5sPw7q ping", "Rd5sPw7q"},
    {"mongosh", "mongosh mongodb://h -u admin -p Mg6oPw3w", "Mg6oPw3w"},
    {"docker login", "docker login -u bob -p Dk7rPw4e registry.io", "Dk7rPw4e"},
    {"podman login long", "podman login --password Pd8mPw5r quay.io", "Pd8mPw5r"},
    {"helm", "helm repo add x https://c.io --username u --password Hl9mPw6t", "Hl9mPw6t"},
    {"curl user", "curl -u admin:Cu1rPw7y https://h/x", "Cu1rPw7y"},
    {"wget", "wget --http-password=Wg2tPw8u https://h/f", "Wg2tPw8u"},
    {"smbclient", "smbclient //srv/share -U bob%Sm3bPw9i", "Sm3bPw9i"},
    {"htpasswd", "htpasswd -b -c /etc/nginx/.htpasswd bob Ht4pPw0o", "Ht4pPw0o"},
    {"keytool", "keytool -list -keystore ks.jks -storepass Kt5lPw1p", "Kt5lPw1p"},
    {"keytool import", "keytool -importkeystore -srcstorepass Kt6lPw2a -keypass Kt7lPw3s", "Kt6lPw2a"},
    {"openssl passin", "openssl rsa -in k.pem -passin pass:Os8lPw4d -out k2.pem", "Os8lPw4d"},
    {"openssl passout", "openssl genrsa -aes256 -passout pass:Os9lPw5f 2048", "Os9lPw5f"},
    // Headers.
    {"bearer header", "curl -H 'Authorization: Bearer Br0eTk6gHj' https://h", "Br0eTk6gHj"},
    {"basic header", "Authorization: Basic dXNlcjpTM2NyM3RQdzE=", "dXNlcjpTM2NyM3RQdzE"},
    {"token line", "TOKEN: Tk1nVa7hJk", "Tk1nVa7hJk"},
    {"set-cookie", "Set-Cookie: sid=Ck2eVa8jKl; HttpOnly", "Ck2eVa8jKl"},
    // Tokens known by their format.
    {"model key", "key sk-Ab3dEf6hIj9kLm2nOp5qRs8t", "Ab3dEf6hIj9kLm2nOp5qRs8t"},
    {"github classic", "ghp_Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4zAb7c", "Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4zAb7c"},
    {"aws key id", "aws AKIAQ3EGRTY7ZWXH4KLM", "AKIAQ3EGRTY7ZWXH4KLM"},
    {"hugging face", "HF hf_Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4zAb", "hf_Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4zAb"},
    {"google oauth client", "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", "Ab3dEf6hIj9kLm2nOp5qRs8tUv1w"},
    {"google access token", "ya29.a0AfH6SMBx3dEf6hIj9kLm2nOp5qRs8tUv1wXy4zAb7c", "a0AfH6SMBx3dEf6hIj9kLm2nOp5qRs8tUv1w"},
    {"slack client token", "xoxc-1234567890-1234567890-Ab3dEf6hIj9k", "Ab3dEf6hIj9k"},
    {"sendgrid", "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",
     "Tu1vWx4yZa7bCd0eFg3hIj6kLm9nOp2qRs5tUv8wXy1"},
    {"digitalocean", "dop_v1_3f2a9c1e7b4d5a6f8e9d0c1b2a3f4e5d6c7b8a9f0e1d2c3b4a5f6e7d8c9b0a1f",
     "3f2a9c1e7b4d5a6f8e9d0c1b2a3f4e5d6c7b8a9f0e1d2c3b4a5f6e7d8c9b0a1f"},
    {"pypi", "pypi-AgEIcHlwaS5vcmcCJDAwMDAwMDAwLTAwMDAtMDAwMC0wMDAwLTAwMDAwMDAwMDAwMAACKlszLCJhYmMiXQ",
     "AgEIcHlwaS5vcmcCJDAwMDAwMDAw"},
    {"age", "AGE-SECRET-KEY-1QQPQZ9YCXJ3Y9Y7Z5WJQ0E3W7Y9Y7Z5WJQ0E3W7Y9Y7Z5WJQ0E3W7Y9Y7Z5W",
     "QQPQZ9YCXJ3Y9Y7Z5WJQ0E3W7Y9Y7Z5WJQ0E3W"},
    {"stripe", "sk_live_51Hab3dEf6hIj9kLm2nOp5qRs", "51Hab3dEf6hIj9kLm2nOp5qRs"},
    {"url user-info", "postgres://app:Pg7sPw4x@db/prod", "Pg7sPw4x"},
    // Key blocks.
    {"pem key", "-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEAq1w2e3\n-----END RSA PRIVATE KEY-----", "MIIEpAIBAAKCAQEAq1w2e3"},
    {"ssh2 key", "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\nComment: \"k\"\nP2/56wAAAi4AAAA3aWYtbW9k\n---- END SSH2 ENCRYPTED PRIVATE KEY ----",
     "P2/56wAAAi4AAAA3aWYtbW9k"},
    {"putty key", "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nPublic-Lines: 2\nAAAAC3NzaC1lZDI1NTE5\nAAAAIPub\n"
     "Private-Lines: 1\nAAAAIFPr1vAt3kEyDaTa\nPrivate-MAC: 8f3e2a1b9c", "AAAAIFPr1vAt3kEyDaTa"},
    {"pgp key", "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBGPr1vAt3\n=ab12\n-----END PGP PRIVATE KEY BLOCK-----", "lQOYBGPr1vAt3"},
}};

// Values no rule may mask: settings under secret-like names, and the hashes,
// ids, versions and public keys of everyday output.
inline constexpr std::array<std::string_view, 22> kHarmlessForms = {{
    "max_token_length=512",
    "token_type=refresh",
    "password_min_length: 12",
    R"("password_required": true)",
    "secret_scanning: enabled",
    "token_count: 4096",
    "auth_enabled=false",
    "PASSWORD_TIMEOUT=30",
    "commit 3f2a9c1e7b4d5a6f8e9d0c1b2a3f4e5d6c7b8a9f",
    "id 123e4567-e89b-12d3-a456-426614174000",
    "version 1.2.3-beta.4+build.5",
    "\"integrity\": \"sha512-q9T3lYbXdjRJ0RZb0JqLtKa6LV2VdQhY+NLKu1B3gMKB9X0Y1CSz2pWKgg==\"",
    "image@sha256:9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl bob@host",
    "-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE\n-----END PUBLIC KEY-----",
    "Authorization: Bearer",
    "PASS: tests/check_parser.sh",
    "git log --oneline -n 5",
    "error: expected token ';' before '}' token",
    "Using password authentication.",
    "keyring: none",
    "npm notice integrity: sha512-abc",
}};

}  // namespace orvik::test
