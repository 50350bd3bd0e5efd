/* A Windows stand-in for ffmpeg.exe and ffprobe.exe, run through Wine by the tests. "-version"
 * answers with exit code 0; otherwise the last argument names the output, which gets a real
 * short video (made by Debian's ffmpeg when the stand-in was built and stored inside it).
 * With STAND_IN_MODE=hang it never ends (and says so with the file "hanging" in STAND_IN_RECORD,
 * when that is set). */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern const unsigned char stand_in_video[];
extern const unsigned char stand_in_video_end[];
__asm__(".section .rdata,\"dr\"\n"
        ".balign 16\n"
        ".globl stand_in_video\n"
        "stand_in_video:\n"
        ".incbin \"" STAND_IN_VIDEO "\"\n"
        ".globl stand_in_video_end\n"
        "stand_in_video_end:\n"
        ".text\n");

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "-version") == 0) {
        printf("ffmpeg version stand-in for Wine\n");
        return 0;
    }
    const char* mode = getenv("STAND_IN_MODE");
    if (mode && strcmp(mode, "hang") == 0) {
        const char* dir = getenv("STAND_IN_RECORD");
        if (dir && *dir) {
            char file[1100];
            snprintf(file, sizeof file, "%s%s/hanging", dir[0] == '/' ? "Z:" : "", dir);
            FILE* f = fopen(file, "wb");
            if (f) fclose(f);
        }
        Sleep(INFINITE);
        return 0;
    }
    if (argc < 2) return 1;
    FILE* f = fopen(argv[argc - 1], "wb");
    if (!f) {
        fprintf(stderr, "cannot write %s\n", argv[argc - 1]);
        return 6;
    }
    const size_t size = (size_t)(stand_in_video_end - stand_in_video);
    const size_t written = fwrite(stand_in_video, 1, size, f);
    fclose(f);
    return written == size ? 0 : 7;
}
