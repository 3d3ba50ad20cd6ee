# Passes verification but fails when it runs: the application has no such
# file, so Documents.Open raises "Unspecified error".
def run(app):
    doc = app.Documents.Open('C:/Temp/no_such_part.m3d', False, True)
    return doc.Name
