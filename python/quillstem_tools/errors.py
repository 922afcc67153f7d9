"""The one error type the command reports: a line for the user, no traceback."""


class ToolError(Exception):
    """A problem with the user's input, vocabulary or output, said in one line."""
