# Filled by the Windows lane work.
