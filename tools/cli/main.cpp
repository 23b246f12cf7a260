// quessa-cli: relay boards and Wi-Fi IO modules from scripts, with no display.
#include "CliRun.h"

int main(int argc, char **argv)
{
    return cli::cliMain(argc, argv);
}
