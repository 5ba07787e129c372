#include <cstdio>

int main(int argc, char** argv)
{
    (void)argc;
    (void)argv;
    std::fprintf(stderr, "usage: kestrova-diag --gatherLogs ARCHIVE USER | --gatherLogsWithJobData ARCHIVE USER | --netDiagnostics | --logEnable | --logDisable\n");
    return 64;
}
