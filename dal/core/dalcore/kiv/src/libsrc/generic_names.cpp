// generic_names.cpp - "producer" and "mutex1" to "mutex3", and which variable the library
// uses under each name: its own, or the main program's copy.
//
// Why this file: these are names a program may well use for a variable of its own. A
// program's definition takes the name over for every reference made through the dynamic
// linker, the library's own included: the library would then write a stranger's int, or
// lock one as a mutex. A program that only declares them (kivapi.h), on the other hand,
// usually gets a copy of the library's variable in its own data (a copy relocation), and
// then that copy is the variable everybody sees. Telling the two apart takes a look at the
// main program's dynamic relocations, which is most of this file; it runs once, before
// the program's main().
#include "kiv_internal.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstring>

extern "C" {
KIV_API int32_t producer = 0;
KIV_API pthread_mutex_t mutex1 = PTHREAD_MUTEX_INITIALIZER;
KIV_API pthread_mutex_t mutex2 = PTHREAD_MUTEX_INITIALIZER;
KIV_API pthread_mutex_t mutex3 = PTHREAD_MUTEX_INITIALIZER;
}

// ------------------------------------------------- the generic names, as the library uses them
// The library reaches them through these pointers: its own storage (a hidden alias, bound
// inside the library), unless the main program reads the variable through a copy of its
// own, which the library then uses too.
extern "C" {
extern int32_t kiv_own_producer __attribute__((alias("producer"), visibility("hidden")));
extern pthread_mutex_t kiv_own_mutex1 __attribute__((alias("mutex1"), visibility("hidden")));
extern pthread_mutex_t kiv_own_mutex2 __attribute__((alias("mutex2"), visibility("hidden")));
extern pthread_mutex_t kiv_own_mutex3 __attribute__((alias("mutex3"), visibility("hidden")));
}

namespace kiv {
int32_t *producer_word = &kiv_own_producer;
pthread_mutex_t *table_mutex[3] = {&kiv_own_mutex1, &kiv_own_mutex2, &kiv_own_mutex3};

namespace {

#if defined(__x86_64__)
constexpr unsigned kCopyRelocation = R_X86_64_COPY;
#elif defined(__i386__)
constexpr unsigned kCopyRelocation = R_386_COPY;
#elif defined(__aarch64__)
constexpr unsigned kCopyRelocation = R_AARCH64_COPY;
#elif defined(__arm__)
constexpr unsigned kCopyRelocation = R_ARM_COPY;
#else
#error "copy relocation type of this target unknown"
#endif

#if UINTPTR_MAX > 0xffffffffu
inline unsigned relocation_type(uint64_t info) { return ELF64_R_TYPE(info); }
inline std::size_t relocation_symbol(uint64_t info) { return ELF64_R_SYM(info); }
#else
inline unsigned relocation_type(uint32_t info) { return ELF32_R_TYPE(info); }
inline std::size_t relocation_symbol(uint32_t info) { return ELF32_R_SYM(info); }
#endif

struct CopySearch {
    const char *name;
    bool copied = false;
};

// The dynamic section's addresses; the dynamic linker has made most of them absolute, an
// address below the load address is still relative to it.
uintptr_t absolute(const dl_phdr_info *object, uintptr_t address) {
    return address < object->dlpi_addr ? address + object->dlpi_addr : address;
}

template <typename Relocation>
bool copies_symbol(const Relocation *first, std::size_t bytes, const ElfW(Sym) *symbols, const char *names,
                   const char *name) {
    for (std::size_t i = 0; i < bytes / sizeof(Relocation); ++i) {
        if (relocation_type(first[i].r_info) != kCopyRelocation) continue;
        if (std::strcmp(names + symbols[relocation_symbol(first[i].r_info)].st_name, name) == 0) return true;
    }
    return false;
}

// Looks through the main program's dynamic relocations (it is the first object reported).
int search_main_program(dl_phdr_info *object, std::size_t, void *data) {
    auto *search = static_cast<CopySearch *>(data);
    const ElfW(Dyn) *dynamic = nullptr;
    for (int i = 0; i < object->dlpi_phnum; ++i)
        if (object->dlpi_phdr[i].p_type == PT_DYNAMIC)
            dynamic = reinterpret_cast<const ElfW(Dyn) *>(object->dlpi_addr + object->dlpi_phdr[i].p_vaddr);
    if (dynamic == nullptr) return 1;
    uintptr_t symbols = 0, names = 0, rela = 0, rel = 0;
    std::size_t rela_bytes = 0, rel_bytes = 0;
    for (; dynamic->d_tag != DT_NULL; ++dynamic) {
        const uintptr_t value = dynamic->d_un.d_ptr;
        switch (dynamic->d_tag) {
        case DT_SYMTAB: symbols = absolute(object, value); break;
        case DT_STRTAB: names = absolute(object, value); break;
        case DT_RELA: rela = absolute(object, value); break;
        case DT_RELASZ: rela_bytes = dynamic->d_un.d_val; break;
        case DT_REL: rel = absolute(object, value); break;
        case DT_RELSZ: rel_bytes = dynamic->d_un.d_val; break;
        default: break;
        }
    }
    if (symbols == 0 || names == 0) return 1;
    const auto *symbol_table = reinterpret_cast<const ElfW(Sym) *>(symbols);
    const auto *name_table = reinterpret_cast<const char *>(names);
    if (rela != 0)
        search->copied |= copies_symbol(reinterpret_cast<const ElfW(Rela) *>(rela), rela_bytes, symbol_table,
                                        name_table, search->name);
    if (rel != 0)
        search->copied |= copies_symbol(reinterpret_cast<const ElfW(Rel) *>(rel), rel_bytes, symbol_table,
                                        name_table, search->name);
    return 1;  // the main program only
}

bool main_program_copies(const char *name) {
    CopySearch search{name};
    dl_iterate_phdr(search_main_program, &search);
    return search.copied;
}

// The variable under `name` that the library uses: its own, or the main program's copy.
template <typename T>
T *variable_to_use(T *own, const char *name) {
    void *global = dlsym(RTLD_DEFAULT, name);
    if (global == nullptr || global == own) return own;
    return main_program_copies(name) ? static_cast<T *>(global) : own;
}

// Runs once the dynamic linker has made every copy, before any call of the library.
__attribute__((constructor)) void choose_generic_variables() {
    producer_word = variable_to_use(&kiv_own_producer, "producer");
    table_mutex[0] = variable_to_use(&kiv_own_mutex1, "mutex1");
    table_mutex[1] = variable_to_use(&kiv_own_mutex2, "mutex2");
    table_mutex[2] = variable_to_use(&kiv_own_mutex3, "mutex3");
}

}  // namespace
}  // namespace kiv
