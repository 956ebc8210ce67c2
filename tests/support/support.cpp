// Shared helpers of the test executables live in the other files of this folder.
