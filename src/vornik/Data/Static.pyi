DefaultLogFilter: str
DefaultCommandFilter: str
