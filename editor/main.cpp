/*
 * Starts the editor by passing the arguments to VelmoraMain and returning its exit code.
 */
#include "EditorMain.h"

int main(int argc, char **argv)
{
    return VelmoraMain(argc, argv);
}
