/*
 * Entry point that hands the whole start-up to run_application, which never returns.
 */
#include "shell/src/lib/run_application.h"

int main() { quillmarch::run_application(); }
