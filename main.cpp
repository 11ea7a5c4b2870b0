/*
 * Hands the command line to the application and returns its result as the exit status.
 */
#include "kazune_app.h"

int main(int argc, char** argv)
{
    kazune::CKAZUNEApp theApp;
    return theApp.Run(argc, argv);
}
