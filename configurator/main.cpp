/*
 * Hands the command line to ConfiguratorMain and returns its exit code.
 */
#include "ConfiguratorMain.h"

int main(int argc, char **argv)
{
    return ConfiguratorMain(argc, argv);
}
