/*
 * Passes the command line to quilletMain, whose result becomes the exit status.
 */
#include "run/quillet.h"

int main(int argc, char** argv) { return quilletMain(argc, argv); }
