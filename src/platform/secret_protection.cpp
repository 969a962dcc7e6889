/*
 * Protects small secrets kept in files for the current user, behind the SecretProtector interface.
 * user_secret_protector hands out one shared instance per process. On Windows, DPAPI seals the
 * bytes itself and keeps no state per file. Elsewhere each file gets its own random key of
 * SEAL_KEY_BYTES, kept in the platform secret store (the Keychain on macOS, the Secret Service
 * through libsecret otherwise) and named by the file's absolute path. seal and unseal encrypt with
 * AES-256-GCM using that key. protect creates the key when needed, unprotect gives nullopt for any
 * missing key, unreachable store or failed check, and forget deletes the key.
 */
#include "platform/secret_protection.hpp"

#include <system_error>

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#else
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <stdexcept>
#ifdef __APPLE__
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>
#else
#include <libsecret/secret.h>
#endif
#endif

namespace zelvo::platform {
namespace {

#ifdef _WIN32

// Copies the bytes out, then frees with LocalFree the buffer that the Crypt call allocated; the
// blob must not be used afterwards.
std::string take_blob(DATA_BLOB& blob) {
    std::string bytes(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
    LocalFree(blob.pbData);
    return bytes;
}

DATA_BLOB blob_of(std::string_view bytes) {
    // DATA_BLOB holds a non-const pointer, so the view's data is cast. The blob only borrows the
    // bytes, which must outlive it.
    return DATA_BLOB{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

// DPAPI binds the data to the Windows user account; the file holds exactly the blob.
class DpapiProtector final : public SecretProtector {
public:
    // The file argument is unused: DPAPI ties the data to the user account, not to a file.
    std::string protect(std::string_view plain, const std::filesystem::path&) override {
        DATA_BLOB in = blob_of(plain);
        DATA_BLOB out{};
        // CRYPTPROTECT_UI_FORBIDDEN makes the call fail rather than show a prompt.
        if (!CryptProtectData(&in, L"Zelvo Roblox Bridge", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
            throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "CryptProtectData failed");
        return take_blob(out);
    }

    std::optional<std::string> unprotect(std::string_view sealed, const std::filesystem::path&) override {
        DATA_BLOB in = blob_of(sealed);
        DATA_BLOB out{};
        // Any failure, such as damaged data or data sealed for another account, gives nullopt
        // rather than an exception.
        if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
            return std::nullopt;
        return take_blob(out);
    }

    // Nothing is kept outside the file, so there is nothing to erase.
    void forget(const std::filesystem::path&) noexcept override {}
};

#else

// A sealed file is this 4-byte marker, a 12-byte nonce, the cipher text and a 16-byte tag. The
// marker is also authenticated as associated data.
constexpr std::string_view SEAL_MAGIC = "ZSB1";
constexpr std::size_t NONCE_BYTES = 12;
constexpr std::size_t TAG_BYTES = 16;

// Store, random-source and cipher failures all surface as std::system_error with io_error, which
// unprotect catches around the key lookup.
[[noreturn]] void fail_store(std::string message) {
    throw std::system_error(std::make_error_code(std::errc::io_error), message);
}

std::string random_bytes(std::size_t count) {
    std::string bytes(count, '\0');
    // RAND_bytes takes an int count; the counts passed here are the nonce and key sizes.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1)
        fail_store("The secure random source failed");
    return bytes;
}

const unsigned char* bytes_of(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// Owns one OpenSSL cipher context and frees it on every exit path, including the fail_store
// throws. Copying is deleted so the context is freed exactly once.
struct CipherContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    CipherContext() {
        if (ctx == nullptr) throw std::bad_alloc();
    }
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
    CipherContext(const CipherContext&) = delete;
    CipherContext& operator=(const CipherContext&) = delete;
};

// The key of each sealed file lives in the user's platform secret store, named by the file's absolute
// path. Lookups and stores throw std::system_error when the store cannot be reached.
std::string key_name(const std::filesystem::path& file) {
    std::error_code error;
    // When absolute fails, the path as given is used. lexically_normal folds forms like a/./b into
    // one name but resolves no links, so two different paths to one file name two keys.
    const std::filesystem::path absolute = std::filesystem::absolute(file, error);
    return (error ? file : absolute).lexically_normal().string();
}

constexpr const char* KEY_LABEL = "Zelvo Roblox Bridge file key";

#ifdef __APPLE__

template <typename T>
struct CfRef {
    T ref;
    ~CfRef() {
        if (ref != nullptr) CFRelease(ref);
    }
};

// Returns a new reference that the caller must release, or null when the bytes are not valid
// UTF-8.
CFStringRef cf_text(const std::string& text) {
    return CFStringCreateWithBytes(nullptr, bytes_of(text), static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
}

// The keychain item of one file: a generic password of our service, with the file as its account.
CFMutableDictionaryRef item_query(CFStringRef account) {
    // The caller owns the returned dictionary. The dictionary retains the values set into it, so
    // the account string can be released on its own.
    CFMutableDictionaryRef query =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFDictionarySetValue(query, kSecClass, kSecClassGenericPassword);
    CFDictionarySetValue(query, kSecAttrService, CFSTR("Zelvo Roblox Bridge file key"));
    CFDictionarySetValue(query, kSecAttrAccount, account);
    return query;
}

std::optional<std::string> find_key(const std::string& name) {
    CfRef<CFStringRef> account{cf_text(name)};
    CfRef<CFMutableDictionaryRef> query{item_query(account.ref)};
    // Asking for the data with a single match makes the result one CFData holding the key bytes.
    CFDictionarySetValue(query.ref, kSecReturnData, kCFBooleanTrue);
    CFDictionarySetValue(query.ref, kSecMatchLimit, kSecMatchLimitOne);
    CFTypeRef result = nullptr;
    const OSStatus status = SecItemCopyMatching(query.ref, &result);
    // A missing item is an ordinary absence; any other status means the keychain could not answer,
    // and that throws.
    if (status == errSecItemNotFound) return std::nullopt;
    if (status != errSecSuccess) fail_store("Keychain lookup failed with status " + std::to_string(status));
    CfRef<CFTypeRef> data{result};
    // A result of any other type counts as no key.
    if (CFGetTypeID(data.ref) != CFDataGetTypeID()) return std::nullopt;
    const auto bytes = static_cast<CFDataRef>(data.ref);
    return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(bytes)), static_cast<std::size_t>(CFDataGetLength(bytes)));
}

void erase_key(const std::string& name) noexcept {
    CfRef<CFStringRef> account{cf_text(name)};
    CfRef<CFMutableDictionaryRef> query{item_query(account.ref)};
    // The status is ignored: a missing item is fine, and the noexcept signature leaves no way to
    // report an error.
    SecItemDelete(query.ref);
}

void store_key(const std::string& name, const std::string& key) {
    // SecItemAdd fails with a duplicate-item status when the item already exists, so any old key
    // is deleted first.
    erase_key(name);
    CfRef<CFStringRef> account{cf_text(name)};
    CfRef<CFMutableDictionaryRef> item{item_query(account.ref)};
    CfRef<CFDataRef> data{CFDataCreate(nullptr, bytes_of(key), static_cast<CFIndex>(key.size()))};
    CFDictionarySetValue(item.ref, kSecValueData, data.ref);
    CfRef<CFStringRef> label{cf_text(KEY_LABEL)};
    CFDictionarySetValue(item.ref, kSecAttrLabel, label.ref);
    const OSStatus status = SecItemAdd(item.ref, nullptr);
    if (status != errSecSuccess) fail_store("Keychain store failed with status " + std::to_string(status));
}

#else

const SecretSchema& key_schema() {
    // Built once, on first use. The single attribute "file" carries the key name, and the zeroed
    // attribute slots after it end the list.
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "com.zelvo.RobloxBridge.FileKey";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"file", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return schema;
}

[[noreturn]] void fail_secret_service(const char* what, GError* error) {
    // Takes ownership of error and frees it after copying its message.
    std::string message = std::string("Secret Service ") + what + " failed";
    if (error != nullptr) {
        message += std::string(": ") + error->message;
        g_error_free(error);
    }
    fail_store(std::move(message));
}

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// The Secret Service keeps text, so the key travels as lower-case hex.
std::string to_hex(std::string_view bytes) {
    std::string hex;
    // Each byte becomes two digits, high nibble first: 0x3A becomes "3a".
    for (unsigned char b : bytes) {
        hex.push_back(HEX_DIGITS[b >> 4]);
        hex.push_back(HEX_DIGITS[b & 0xF]);
    }
    return hex;
}

std::optional<std::string> from_hex(std::string_view hex) {
    // Upper-case digits are not found in HEX_DIGITS, so upper-case hex is rejected.
    const auto nibble = [](char c) -> int {
        const std::string_view digits = HEX_DIGITS;
        const std::size_t at = digits.find(c);
        return at == std::string_view::npos ? -1 : static_cast<int>(at);
    };
    // An odd length cannot hold whole bytes and gives nullopt.
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = nibble(hex[i]), low = nibble(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // For "3a", high is 3 and low is 10, giving the byte 0x3A.
        bytes.push_back(static_cast<char>(high << 4 | low));
    }
    return bytes;
}

std::optional<std::string> find_key(const std::string& name) {
    GError* error = nullptr;
    // The trailing nullptr ends libsecret's name/value attribute list. A lookup error throws,
    // while no matching item just returns a null hex.
    gchar* hex = secret_password_lookup_sync(&key_schema(), nullptr, &error, "file", name.c_str(), nullptr);
    if (error != nullptr) fail_secret_service("lookup", error);
    if (hex == nullptr) return std::nullopt;
    // Text that is not valid hex also gives nullopt, which protect treats as a missing key and
    // replaces.
    auto key = from_hex(hex);
    secret_password_free(hex);
    return key;
}

void store_key(const std::string& name, const std::string& key) {
    GError* error = nullptr;
    const std::string label = std::string(KEY_LABEL) + " (" + name + ")";
    const std::string hex = to_hex(key);
    // SECRET_COLLECTION_DEFAULT stores into the user's default collection. Storing with the same
    // attribute replaces the earlier password.
    if (!secret_password_store_sync(&key_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), hex.c_str(), nullptr,
                                    &error, "file", name.c_str(), nullptr))
        fail_secret_service("store", error);
}

void erase_key(const std::string& name) noexcept {
    GError* error = nullptr;
    // Errors are freed and not reported, which keeps the function noexcept.
    secret_password_clear_sync(&key_schema(), nullptr, &error, "file", name.c_str(), nullptr);
    if (error != nullptr) g_error_free(error);
}

#endif

class SealingProtector final : public SecretProtector {
public:
    std::string protect(std::string_view plain, const std::filesystem::path& file) override {
        const std::string name = key_name(file);
        // find_key throws when the store cannot be reached, so protect fails before anything is
        // sealed.
        auto key = find_key(name);
        // A key of the wrong length is treated like a missing one. A fresh random key is stored in
        // its place, so anything sealed with the old key can no longer be unsealed.
        if (!key || key->size() != SEAL_KEY_BYTES) {
            key = random_bytes(SEAL_KEY_BYTES);
            store_key(name, *key);
        }
        // The key is stored before sealing, so if seal throws, the new key stays in the store.
        return seal(plain, *key);
    }

    std::optional<std::string> unprotect(std::string_view sealed, const std::filesystem::path& file) override {
        std::optional<std::string> key;
        // Only store errors are caught here; they give nullopt, the same as a missing key.
        try {
            key = find_key(key_name(file));
        } catch (const std::system_error&) {
            return std::nullopt;
        }
        if (!key) return std::nullopt;
        // unseal also gives nullopt for a wrong key, a bad marker or altered bytes.
        return unseal(sealed, *key);
    }

    void forget(const std::filesystem::path& file) noexcept override {
        try {
            erase_key(key_name(file));
        } catch (...) {
            // Nothing to forget when the name cannot even be formed.
        }
    }
};

#endif

}  // namespace

#ifndef _WIN32

std::string seal(std::string_view plain, std::string_view key) {
    if (key.size() != SEAL_KEY_BYTES) throw std::invalid_argument("seal: the key must be 32 bytes");
    // The size limit keeps every length passed to OpenSSL within an int.
    if (plain.size() > INT_MAX / 2) throw std::length_error("seal: the secret is too large");
    // Each call draws a fresh nonce, so sealing the same secret twice gives different output; GCM
    // must not reuse a nonce with one key.
    const std::string nonce = random_bytes(NONCE_BYTES);
    std::string out;
    out.reserve(SEAL_MAGIC.size() + NONCE_BYTES + plain.size() + TAG_BYTES);
    out.append(SEAL_MAGIC).append(nonce);
    // The cipher text is written in place after the marker and nonce, and the tag follows it. For
    // a 10-byte secret the result is 4 + 12 + 10 + 16 = 42 bytes.
    const std::size_t body = out.size();
    out.resize(body + plain.size() + TAG_BYTES);
    auto* cipher_text = reinterpret_cast<unsigned char*>(out.data() + body);

    CipherContext c;
    int length = 0;
    // The cipher is chosen first without a key, then the nonce length is set, then the key and
    // nonce are supplied. The marker goes in with a null output, so it is authenticated but not
    // encrypted. GCM emits no bytes at the final step, so the tag lands right after plain.size()
    // bytes.
    if (EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NONCE_BYTES), nullptr) != 1 ||
        EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, bytes_of(key), bytes_of(nonce)) != 1 ||
        EVP_EncryptUpdate(c.ctx, nullptr, &length, bytes_of(SEAL_MAGIC), static_cast<int>(SEAL_MAGIC.size())) != 1 ||
        EVP_EncryptUpdate(c.ctx, cipher_text, &length, bytes_of(plain), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(c.ctx, cipher_text + length, &length) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAG_BYTES), cipher_text + plain.size()) != 1)
        fail_store("AES-256-GCM sealing failed");
    return out;
}

std::optional<std::string> unseal(std::string_view sealed, std::string_view key) {
    // overhead is 4 + 12 + 16 = 32 bytes. Shorter input cannot hold a marker, nonce and tag, so it
    // is rejected before any decryption.
    constexpr std::size_t overhead = SEAL_MAGIC.size() + NONCE_BYTES + TAG_BYTES;
    if (key.size() != SEAL_KEY_BYTES || sealed.size() < overhead || sealed.size() - overhead > INT_MAX / 2 ||
        !sealed.starts_with(SEAL_MAGIC))
        return std::nullopt;
    // For a 42-byte input the nonce is bytes 4 to 15, the cipher text bytes 16 to 25 (10 bytes)
    // and the tag bytes 26 to 41.
    const std::string_view nonce = sealed.substr(SEAL_MAGIC.size(), NONCE_BYTES);
    const std::string_view cipher_text = sealed.substr(SEAL_MAGIC.size() + NONCE_BYTES, sealed.size() - overhead);
    // The tag is copied because the tag-setting control takes a non-const pointer.
    std::string tag(sealed.substr(sealed.size() - TAG_BYTES));
    std::string plain(cipher_text.size(), '\0');

    CipherContext c;
    int length = 0;
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    // The marker is fed as associated data exactly as in seal. The tag must be set before
    // DecryptFinal, which fails when the key, the marker or any byte does not match; the decrypted
    // buffer is then discarded.
    if (EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NONCE_BYTES), nullptr) != 1 ||
        EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, bytes_of(key), bytes_of(nonce)) != 1 ||
        EVP_DecryptUpdate(c.ctx, nullptr, &length, bytes_of(SEAL_MAGIC), static_cast<int>(SEAL_MAGIC.size())) != 1 ||
        EVP_DecryptUpdate(c.ctx, out, &length, bytes_of(cipher_text), static_cast<int>(cipher_text.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG_BYTES), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(c.ctx, out + length, &length) != 1)
        return std::nullopt;
    return plain;
}

#endif

// A static local, so there is one protector per process, created on the first call and shared by
// all callers.
std::shared_ptr<SecretProtector> user_secret_protector() {
#ifdef _WIN32
    static const auto protector = std::make_shared<DpapiProtector>();
#else
    static const auto protector = std::make_shared<SealingProtector>();
#endif
    return protector;
}

}  // namespace zelvo::platform
