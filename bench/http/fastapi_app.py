"""The minimal FastAPI app of the comparison: one route answering the bytes
in the file named by BENCH_BODY_FILE."""
import os

from fastapi import FastAPI
from fastapi.responses import Response

BODY = open(os.environ["BENCH_BODY_FILE"], "rb").read()
app = FastAPI()


@app.get("/v1/symbol/IApplication")
def symbol():
    return Response(content=BODY, media_type="application/json")
