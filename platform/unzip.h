/* The UnZip library's command-line entry point: takes an argument vector as
 * the unzip command does (argv[0] included). Provided here by
 * libzokfw_unzip (standins/unzip). */
#ifndef ZOKFW_PLATFORM_UNZIP_H
#define ZOKFW_PLATFORM_UNZIP_H

#ifdef __cplusplus
extern "C" {
#endif

int UzpMain(int argc, char **argv);

#ifdef __cplusplus
}
#endif

#endif
