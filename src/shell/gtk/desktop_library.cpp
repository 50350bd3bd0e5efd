/*
 * Opens shared libraries by soname on demand, keeps each handle or load error in one process-wide
 * map under a mutex, and looks functions up in the kept handle.
 */
#include "shell/gtk/desktop_library.h"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <string>

namespace pylo::shell {

Result<void*> desktop_library_function(const char* soname, const char* name) {
    struct Opened {
        void* handle = nullptr;
        std::string error;
    };
    static std::mutex mutex;
    static std::map<std::string, Opened> libraries;
    std::lock_guard lock(mutex);
    // `inserted` is true only for a soname not seen before, so a failed load is remembered too:
    // later calls return its stored error without another dlopen.
    auto [it, inserted] = libraries.try_emplace(soname);
    Opened& library = it->second;
    if (inserted) {
        // Kept open for the life of the program: what it gives out is used until the end.
        library.handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
        if (!library.handle) {
            const char* why = ::dlerror();
            library.error = why ? why : "unknown error";
        }
    }
    if (!library.handle)
        return AppError::shell("the desktop library " + std::string(soname) +
                               " could not be loaded: " + library.error);
    ::dlerror();
    // The dlerror() just before clears any older message, so the one read after a null result
    // belongs to this lookup.
    void* function = ::dlsym(library.handle, name);
    if (!function) {
        const char* why = ::dlerror();
        return AppError::shell("the desktop library " + std::string(soname) + " has no " + name + ": " +
                               (why ? why : "unknown error"));
    }
    return function;
}

} // namespace pylo::shell
