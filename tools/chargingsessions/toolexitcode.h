#ifndef TOOLEXITCODE_H
#define TOOLEXITCODE_H

// The exit status of the chargingsessions tool; scripts tell a mistyped
// command from a service that could not answer by it.
enum ToolExitCode {
    ToolExitCodeSuccess = 0,
    // The bus, the service or the output failed; the request itself was fine.
    ToolExitCodeRuntimeError = 1,
    // The command line was malformed; nothing was asked of the service.
    ToolExitCodeUsageError = 2
};

#endif // TOOLEXITCODE_H
