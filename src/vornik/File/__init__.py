"""Files and folders the package's Maya-side tools need: `Path` finds installations,
`Json` reads and writes JSON files."""
