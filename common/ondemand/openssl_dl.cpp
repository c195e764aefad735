// OpenSSL (libssl, libcrypto) and ICU's IDNA (libicuuc) loaded on first call instead of at
// program start.
//
// A program whose every run is short and rarely needs TLS, hashing or IDNA links this in place
// of those libraries: the loader then skips mapping and relocating them (and the shared C++
// runtime and ICU's data library behind libicuuc), which is most of such a program's start-up.
// Each entry point below is a trampoline that jumps through a slot; the slot starts empty, and
// the first call fills it from dlsym and then continues into the real function with the caller's
// registers untouched. The trampolines do not depend on any function's signature, so one list of
// names covers every entry point.
//
// A name missing from the lists fails the program's link (undefined reference), never a run.
// A library that cannot be loaded at run time ends the program with a message, the way the
// loader would have refused to start it.
#include <dlfcn.h>
#include <unicode/uidna.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#if !defined(__x86_64__) || !defined(__ELF__)
#error "on-demand OpenSSL trampolines are written for x86-64 ELF; link the libraries directly"
#endif

// Every function of the three libraries that a program linking this calls. ICU's names are the
// versioned ones its headers rename them to ("uidna_openUTS46_72"), hence one more expansion
// before a name becomes text.
#define QUILLARY_LIBSSL_FUNCTIONS(X)                                                                                   \
    X(SSL_CTX_check_private_key) X(SSL_CTX_clear_options) X(SSL_CTX_ctrl) X(SSL_CTX_free)                              \
    X(SSL_CTX_get_cert_store) X(SSL_CTX_get_default_passwd_cb) X(SSL_CTX_get_default_passwd_cb_userdata)               \
    X(SSL_CTX_get_ex_data) X(SSL_CTX_get_verify_callback) X(SSL_CTX_get_verify_mode)                                   \
    X(SSL_CTX_load_verify_locations) X(SSL_CTX_new) X(SSL_CTX_set0_tmp_dh_pkey) X(SSL_CTX_set_alpn_select_cb)          \
    X(SSL_CTX_set_cipher_list) X(SSL_CTX_set_client_hello_cb) X(SSL_client_hello_get0_ciphers)                      \
    X(SSL_client_hello_get0_ext)                                                                                     \
    X(SSL_CTX_set_default_passwd_cb) X(SSL_CTX_set_default_passwd_cb_userdata) X(SSL_CTX_set_default_verify_paths)     \
    X(SSL_CTX_set_ex_data) X(SSL_CTX_set_options) X(SSL_CTX_set_verify) X(SSL_CTX_set_verify_depth)                    \
    X(SSL_CTX_use_PrivateKey) X(SSL_CTX_use_PrivateKey_file) X(SSL_CTX_use_certificate)                                \
    X(SSL_CTX_use_certificate_ASN1) X(SSL_CTX_use_certificate_chain_file) X(SSL_CTX_use_certificate_file)              \
    X(SSL_accept) X(SSL_connect) X(SSL_ctrl) X(SSL_free) X(SSL_get_SSL_CTX) X(SSL_get_error) X(SSL_get_ex_data)        \
    X(SSL_get_ex_data_X509_STORE_CTX_idx) X(SSL_get_shutdown) X(SSL_get_verify_callback) X(SSL_get_verify_mode)        \
    X(SSL_new) X(SSL_read) X(SSL_select_next_proto) X(SSL_set_bio) X(SSL_set_ex_data) X(SSL_set_msg_callback)          \
    X(SSL_set_verify) X(SSL_set_verify_depth) X(SSL_shutdown) X(SSL_write) X(TLS_client_method) X(TLS_method)          \
    X(TLS_server_method)

#define QUILLARY_LIBCRYPTO_FUNCTIONS(X)                                                                                \
    X(BIO_ctrl) X(BIO_ctrl_pending) X(BIO_free) X(BIO_new_bio_pair) X(BIO_new_file) X(BIO_new_mem_buf) X(BIO_read)     \
    X(BIO_write) X(CRYPTO_free) X(CRYPTO_get_ex_new_index) X(ERR_clear_error) X(ERR_error_string_n) X(ERR_get_error) X(ERR_lib_error_string)      \
    X(ERR_peek_error) X(ERR_peek_last_error) X(ERR_reason_error_string) X(EVP_Digest) X(EVP_DigestFinal_ex)            \
    X(EVP_DigestInit_ex) X(EVP_DigestUpdate) X(EVP_MD_CTX_free) X(EVP_MD_CTX_new) X(EVP_PKEY_free) X(EVP_PKEY_is_a)    \
    X(EVP_sha1) X(EVP_sha256) X(HMAC) X(PEM_read_bio) X(PEM_read_bio_Parameters) X(PEM_read_bio_PrivateKey)            \
    X(PEM_read_bio_X509) X(PEM_read_bio_X509_AUX) X(RAND_bytes) X(SHA1) X(SHA256) X(X509_STORE_CTX_get_current_cert)   \
    X(X509_STORE_CTX_get_error_depth) X(X509_STORE_CTX_get_ex_data) X(X509_STORE_add_cert) X(X509_check_host)          \
    X(X509_check_ip_asc) X(X509_check_private_key) X(X509_free) X(d2i_AutoPrivateKey) X(d2i_PrivateKey)                \
    X(d2i_PrivateKey_bio) X(d2i_X509)

#define QUILLARY_LIBICU_FUNCTIONS(X) X(uidna_openUTS46) X(uidna_nameToASCII_UTF8) X(uidna_nameToUnicodeUTF8)
#define QUILLARY_TEXT(f) #f

namespace {

#define QUILLARY_NAME(f) QUILLARY_TEXT(f),
constexpr const char* kNames[] = {QUILLARY_LIBSSL_FUNCTIONS(QUILLARY_NAME) QUILLARY_LIBCRYPTO_FUNCTIONS(
    QUILLARY_NAME) QUILLARY_LIBICU_FUNCTIONS(QUILLARY_NAME)};
#undef QUILLARY_NAME
#define QUILLARY_ONE(f) +1
constexpr std::size_t kSslCount = 0 QUILLARY_LIBSSL_FUNCTIONS(QUILLARY_ONE);
constexpr std::size_t kCryptoCount = 0 QUILLARY_LIBCRYPTO_FUNCTIONS(QUILLARY_ONE);
#undef QUILLARY_ONE
constexpr std::size_t kCount = sizeof kNames / sizeof kNames[0];

[[noreturn]] void fail(const char* what, const char* name) {
    // The allocator or stdio may be what called us half-way; write(2) needs neither.
    const char* parts[] = {"cannot load ", what, ": ", name ? name : "", "\n"};
    for (const char* p : parts) {
        if (::write(2, p, std::strlen(p)) < 0) break;
    }
    std::abort();
}

void* open_library(const char* soname) {
    void* h = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!h) fail(soname, ::dlerror());
    return h;
}

void* library_for(std::size_t index) {
    // libssl first: it brings in the same libcrypto the crypto entries then find.
    if (index < kSslCount) {
        static void* ssl = open_library("libssl.so.3");
        return ssl;
    }
    if (index < kSslCount + kCryptoCount) {
        static void* crypto = open_library("libcrypto.so.3");
        return crypto;
    }
    static void* icu = open_library("libicuuc.so." U_ICU_VERSION_SHORT);
    return icu;
}

}  // namespace

extern "C" {

// Read by the trampolines; a filled slot is the real function's address.
__attribute__((visibility("hidden"))) void* quillary_ondemand_slots[kCount];

// Called by the shared trampoline tail with the entry's index; returns the real function.
__attribute__((visibility("hidden"))) void* quillary_ondemand_bind(unsigned index) {
    if (index >= kCount) std::abort();
    void* fn = ::dlsym(library_for(index), kNames[index]);
    if (!fn) fail("function", kNames[index]);
    __atomic_store_n(&quillary_ondemand_slots[index], fn, __ATOMIC_RELEASE);
    return fn;
}

}  // extern "C"

// The shared tail keeps every argument register (integer, vector, and %al for variadic calls)
// across the binding, then jumps to the real function as if it had been called directly.
asm(R"(
    .text
    .p2align 4
    .type quillary_ondemand_tail,@function
quillary_ondemand_tail:
    pushq %rbp
    movq %rsp, %rbp
    pushq %rdi
    pushq %rsi
    pushq %rdx
    pushq %rcx
    pushq %r8
    pushq %r9
    pushq %rax
    subq $136, %rsp
    movdqu %xmm0, 0(%rsp)
    movdqu %xmm1, 16(%rsp)
    movdqu %xmm2, 32(%rsp)
    movdqu %xmm3, 48(%rsp)
    movdqu %xmm4, 64(%rsp)
    movdqu %xmm5, 80(%rsp)
    movdqu %xmm6, 96(%rsp)
    movdqu %xmm7, 112(%rsp)
    movl %r11d, %edi
    call quillary_ondemand_bind
    movq %rax, %r11
    movdqu 0(%rsp), %xmm0
    movdqu 16(%rsp), %xmm1
    movdqu 32(%rsp), %xmm2
    movdqu 48(%rsp), %xmm3
    movdqu 64(%rsp), %xmm4
    movdqu 80(%rsp), %xmm5
    movdqu 96(%rsp), %xmm6
    movdqu 112(%rsp), %xmm7
    addq $136, %rsp
    popq %rax
    popq %r9
    popq %r8
    popq %rcx
    popq %rdx
    popq %rsi
    popq %rdi
    popq %rbp
    jmp *%r11
    .size quillary_ondemand_tail, .-quillary_ondemand_tail
)");

// One trampoline per entry: jump through its slot, or bind it first. The index is a running
// counter in the assembler, so the order matches kNames.
asm(R"(
    .set quillary_ondemand_next, 0
    .macro quillary_ondemand_entry name
    .text
    .globl \name
    .type \name,@function
    .p2align 4
\name:
    movq quillary_ondemand_slots+8*quillary_ondemand_next(%rip), %r11
    testq %r11, %r11
    jz 1f
    jmp *%r11
1:
    movl $quillary_ondemand_next, %r11d
    jmp quillary_ondemand_tail
    .size \name, .-\name
    .set quillary_ondemand_next, quillary_ondemand_next+1
    .endm
)");

#define QUILLARY_ENTRY(f) asm("quillary_ondemand_entry " QUILLARY_TEXT(f));
QUILLARY_LIBSSL_FUNCTIONS(QUILLARY_ENTRY)
QUILLARY_LIBCRYPTO_FUNCTIONS(QUILLARY_ENTRY)
QUILLARY_LIBICU_FUNCTIONS(QUILLARY_ENTRY)
#undef QUILLARY_ENTRY
