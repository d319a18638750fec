# A program whose name looks like a command but has no approved verb.
manage-bde -status C:
