#pragma once
// The programs write their text as UTF-8. A terminal on POSIX systems reads it so; a Windows
// console reads bytes in its own code page unless told otherwise.
namespace lumen::os {

// Makes the console, when there is one, read this program's output as UTF-8. Files and pipes
// get the bytes as they are either way.
void UseUtf8Console();

}  // namespace lumen::os
