# Fails verification: IZurazaDocument has no member NoSuchThing.
def run(app):
    doc = app.ActiveDocument
    return doc.NoSuchThing
