# Passes verification and runs: the number of open documents.
def run(app):
    docs = app.Documents
    return docs.Count
