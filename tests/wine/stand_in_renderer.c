/* A Windows stand-in for the renderer, run through Wine by the tests. It records its argument
 * vector (one argument a line, in STAND_IN_RECORD\argv), prints progress on both streams, starts
 * `ffmpeg.exe` through the Windows search path (the WINEPATH the program sets) to encode the
 * video named by --out, waits for it and exits.
 *
 * STAND_IN_MODE: ok (default) | fail3 (prints to stderr, exits 3) | hang (an ffmpeg.exe that
 * never ends, waited for forever) | orphan (writes an empty --out itself, starts an ffmpeg.exe
 * that never ends as a detached child holding its output streams, and exits 0 as soon as that
 * child runs) */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* A Unix path from the environment, in the form Windows calls take. */
static void windows_form(const char* in, char* out, size_t size) {
    size_t n = 0;
    if (in[0] == '/' && size > 2) {
        out[n++] = 'Z';
        out[n++] = ':';
    }
    for (; *in && n + 1 < size; ++in)
        out[n++] = *in == '/' ? '\\' : *in;
    out[n] = 0;
}

static void record_args(int argc, char** argv) {
    const char* dir = getenv("STAND_IN_RECORD");
    if (!dir || !*dir) return;
    char folder[1024], file[1100];
    windows_form(dir, folder, sizeof folder);
    snprintf(file, sizeof file, "%s\\argv", folder);
    FILE* f = fopen(file, "wb");
    if (!f) return;
    for (int i = 1; i < argc; ++i)
        fprintf(f, "%s\n", argv[i]);
    fclose(f);
}

int main(int argc, char** argv) {
    record_args(argc, argv);
    const char* mode = getenv("STAND_IN_MODE");
    if (!mode) mode = "ok";
    const char* out = NULL;
    for (int i = 1; i + 1 < argc; ++i)
        if (strcmp(argv[i], "--out") == 0) out = argv[i + 1];

    printf("GPU: Stand-in Wine Adapter\n");
    printf("Rendering 10%%\n");
    fflush(stdout);
    fprintf(stderr, "Progress: 30%%\n");
    fflush(stderr);
    if (strcmp(mode, "fail3") == 0) {
        fprintf(stderr, "stand-in failure\n");
        return 3;
    }
    if (!out) {
        fprintf(stderr, "no --out\n");
        return 2;
    }

    char command[4096];
    snprintf(command, sizeof command, "ffmpeg.exe -y -loglevel error -i frames \"%s\"", out);
    STARTUPINFOA si;
    PROCESS_INFORMATION pi;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    if (strcmp(mode, "orphan") == 0) {
        FILE* f = fopen(out, "wb");
        if (f) fclose(f);
        SetEnvironmentVariableA("STAND_IN_MODE", "hang");
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        if (!CreateProcessA(NULL, command, NULL, NULL, TRUE, DETACHED_PROCESS, NULL, NULL, &si, &pi)) {
            fprintf(stderr, "could not start ffmpeg.exe: error %lu\n", (unsigned long)GetLastError());
            return 4;
        }
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        /* The child says it runs with the file "hanging" in STAND_IN_RECORD. */
        const char* dir = getenv("STAND_IN_RECORD");
        if (dir && *dir) {
            char folder[1024], file[1100];
            windows_form(dir, folder, sizeof folder);
            snprintf(file, sizeof file, "%s\\hanging", folder);
            for (int i = 0; i < 6000 && GetFileAttributesA(file) == INVALID_FILE_ATTRIBUTES; ++i)
                Sleep(10);
        }
        return 0;
    }
    if (!CreateProcessA(NULL, command, NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi)) {
        fprintf(stderr, "could not start ffmpeg.exe: error %lu\n", (unsigned long)GetLastError());
        return 4;
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    if (code != 0) {
        fprintf(stderr, "ffmpeg.exe ended with %lu\n", (unsigned long)code);
        return 5;
    }
    printf("Rendering 90%%\n");
    fflush(stdout);
    return 0;
}
